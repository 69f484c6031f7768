// ovt-smtpd in capture mode for the browser and client tests: started on
// free loopback ports in a fresh directory, stopped by its pid.
import { spawn, execFileSync } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.OVT_BUILD_DIR || path.join(here, "../../build");
export const program = path.join(build, "tools/host/ovt-smtpd");

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(predicate, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const value = predicate();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

export async function startServer(args = []) {
  const dir = mkdtempSync(path.join(tmpdir(), "ovt-web-"));
  const smtpPort = await freePort();
  const child = spawn(program, ["--listen", `127.0.0.1:${smtpPort}`, "--dir", path.join(dir, "mail"),
                                "--http", "127.0.0.1:0", "--quiet", ...args],
                      { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { output += d; });
  let exited = null;
  child.on("exit", (code, signal) => { exited = { code, signal }; });
  const found = await waitFor(() => (exited ? { failed: true } : null) ||
    (output.includes("listening on ") && output.includes("index: ")
      ? output.match(/web page and API on (http:\/\/127\.0\.0\.1:\d+)\//) : null), "the server");
  if (found.failed) throw new Error(`ovt-smtpd did not start:\n${output}`);
  return {
    base: found[1], smtpPort, dir, mail: path.join(dir, "mail"),
    output: () => output,
    async stop() {
      if (!exited) {
        process.kill(child.pid, "SIGTERM");
        await waitFor(() => exited, "the server to stop");
      }
      rmSync(dir, { recursive: true, force: true });
      if (exited.code !== 0) throw new Error(`ovt-smtpd ended with ${JSON.stringify(exited)}:\n${output}`);
    },
  };
}

// Sends one message with Python's smtplib (send_mail.py).
// A refusal throws, with what smtplib said.
export function sendMail(server, spec) {
  try {
    execFileSync("python3", [path.join(here, "send_mail.py"), String(server.smtpPort), JSON.stringify(spec)],
                 { stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    throw new Error(`smtplib: ${String(e.stderr).trim().split("\n").pop()}`);
  }
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch { /* not here */ }
    }
  }
  throw new Error("chromium is not on PATH: install the Debian package chromium (scripts/test.sh does)");
}

// Named checks that print as they pass, and the closing count.
export function checks() {
  let passed = 0;
  return {
    async check(name, body) {
      await body();
      passed += 1;
      console.log(`ok - ${name}`);
    },
    summary() { console.log(`${passed} passed, 0 failed`); },
  };
}
