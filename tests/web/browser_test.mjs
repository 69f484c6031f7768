// The web page in Debian's headless Chromium (playwright-core drives it):
// one browser session for the whole scenario. Screenshots of the list and of
// a message go to $OVT_ARTIFACTS (default: the build's capture-artifacts).
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { checks, chromiumPath, sendMail, startServer } from "./harness.mjs";

const artifacts = process.env.OVT_ARTIFACTS ||
  path.join(process.env.OVT_BUILD_DIR || "../../build", "capture-artifacts");
mkdirSync(artifacts, { recursive: true });
const attachment = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7) % 256));

const server = await startServer();
const root = process.getuid?.() === 0;
const browser = await chromium.launch({
  executablePath: chromiumPath(),
  chromiumSandbox: !root,  // Chromium refuses to start its sandbox as root
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const { check, summary } = checks();

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 760 }, acceptDownloads: true });
  const page = await context.newPage();
  const dialogs = [];
  page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });
  // Remote content: every request that leaves the server is recorded and
  // answered here (a 1x1 image), never sent.
  const remote = [];
  await context.route((url) => !url.href.startsWith(server.base), (route) => {
    remote.push(route.request().url());
    route.fulfill({ status: 200, contentType: "image/gif",
                    body: Buffer.from("R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==", "base64") });
  });

  sendMail(server, { from: "Shop <orders@shop.test>", to: ["ann@example.org"], subject: "Your order #1001",
                     text: "Thank you for your order.", html: "<p>Thank you for your order.</p>" });
  sendMail(server, { from: "Newsletter <news@shop.test>", to: ["ann@example.org"], subject: "Spring sale",
                     text: "Twenty percent off." });
  await page.goto(server.base + "/");
  await page.locator("#list li").nth(1).waitFor();
  await page.waitForSelector("#live.on");

  await check("a message sent with smtplib appears within a second, without a reload", async () => {
    const html = `<h1>Welcome, Ann</h1><p id="greeting">Please confirm your address.</p>
      <img id="tracker" src="http://tracker.invalid/open.gif" alt="">
      <img src="x" onerror="document.title='ONERROR RAN'">
      <script>document.body.textContent = 'SCRIPT RAN'; parent.document.title = 'SCRIPT RAN';
              alert('script ran');</script>`;
    sendMail(server, { from: "App <no-reply@app.test>", to: ["ann@example.org"], subject: "Welcome to the app",
                       text: "Please confirm your address.", html,
                       attachments: [{ name: "terms.pdf", type: "application/pdf", base64: attachment.toString("base64") }] });
    const started = Date.now();
    await page.locator("#list li", { hasText: "Welcome to the app" }).waitFor({ timeout: 1000 });
    console.log(`   shown ${Date.now() - started} ms after smtplib returned`);
    assert.equal(await page.locator("#list li").count(), 3);
    assert.match(await page.locator("#list li").first().getAttribute("class"), /unread/);
    assert.match(await page.locator("#counts").textContent(), /3 messages, 3 unread/);
  });
  await page.screenshot({ path: path.join(artifacts, "capture-list.png") });

  await check("the message opens; its HTML shows in the sandbox and its script does not run", async () => {
    await page.locator("#list li", { hasText: "Welcome to the app" }).click();
    await page.locator("#m-subject", { hasText: "Welcome to the app" }).waitFor();
    const frame = page.frameLocator("#html-frame");
    await frame.locator("#greeting", { hasText: "Please confirm your address." }).waitFor();
    await page.waitForTimeout(300);  // time for a script or handler to have run
    assert.equal(await frame.locator("h1").textContent(), "Welcome, Ann");
    assert.equal(await page.title(), "ovt-smtpd · captured mail");
    assert.deepEqual(dialogs, []);
    assert.equal(await page.locator("#html-frame").getAttribute("sandbox"),
                 "allow-popups allow-popups-to-escape-sandbox");
    assert.deepEqual(remote, [], "remote images are blocked until asked for");
    // Opened, it is read.
    await page.locator("#list li.unread").nth(1).waitFor();
    assert.equal(await page.locator("#list li.unread").count(), 2);
  });
  await page.screenshot({ path: path.join(artifacts, "capture-message.png") });

  await check("remote images load only when the user asks", async () => {
    await page.locator("#load-images").click();
    await page.frameLocator("#html-frame").locator("#greeting").waitFor();
    await page.waitForTimeout(300);
    assert.deepEqual(remote, ["http://tracker.invalid/open.gif"]);
    assert.deepEqual(dialogs, []);
  });

  await check("text, headers and source tabs show the message", async () => {
    await page.locator('.tabs button[data-tab="text"]').click();
    assert.match(await page.locator("#tab-text").textContent(), /Please confirm your address\./);
    await page.locator('.tabs button[data-tab="headers"]').click();
    await page.locator("#headers-table th", { hasText: "Subject" }).waitFor();
    await page.locator('.tabs button[data-tab="source"]').click();
    await page.locator("#tab-source", { hasText: "Return-Path: <" }).waitFor();
    assert.match(await page.locator("#tab-source").textContent(), /<script>document\.body/);
  });

  await check("the attachment downloads byte for byte", async () => {
    const [download] = await Promise.all([page.waitForEvent("download"),
                                          page.locator("#m-attachments a").click()]);
    assert.equal(download.suggestedFilename(), "terms.pdf");
    const saved = path.join(server.dir, "downloaded.pdf");
    await download.saveAs(saved);
    assert.ok(readFileSync(saved).equals(attachment));
  });

  await check("search finds it", async () => {
    await page.locator("#query").fill("welcome");
    await page.locator("#query").press("Enter");
    await page.locator("#page-info", { hasText: "1–1 of 1" }).waitFor();
    assert.equal(await page.locator("#list li .subject").allTextContents().then((t) => t.join("|")),
                 "Welcome to the app");
    await page.locator("#query").fill("from:news@shop.test");
    await page.locator("#query").press("Enter");
    await page.locator("#list li .subject", { hasText: "Spring sale" }).waitFor();
    assert.equal(await page.locator("#list li").count(), 1);
    await page.locator("#query").fill("");
    await page.locator("#query").press("Enter");
    await page.locator("#page-info", { hasText: "1–3 of 3" }).waitFor();
  });

  await check("delete removes it, from the page and from the disk", async () => {
    await page.locator("#list li", { hasText: "Welcome to the app" }).click();
    await page.locator("#m-subject", { hasText: "Welcome to the app" }).waitFor();
    await page.locator("#delete").click();
    await page.locator("#page-info", { hasText: "1–2 of 2" }).waitFor();
    assert.equal(await page.locator("#list li", { hasText: "Welcome to the app" }).count(), 0);
    assert.equal(await page.locator("#message-pane").isHidden(), true);
    assert.equal(readdirSync(server.mail).filter((f) => f.endsWith(".eml")).length, 2);
  });
} finally {
  await browser.close();
  await server.stop();
}
summary();
