// nodemailer's smtp-server as a peer of the benchmark: accepts every message
// and discards it.
//
// Its best settings here: no reverse DNS look-up per connection, no AUTH and
// no STARTTLS offered (the load uses neither), no logger, the body stream
// drained without being kept, and a listen backlog of 4096.
//
// With CERT and KEY (PEM files) it offers STARTTLS with them instead.
//
// usage: node smtp_server_sink.js PORT [CERT KEY]   (NODE_PATH names bench/work/node_modules)
"use strict";

const fs = require("fs");
const { SMTPServer } = require("smtp-server");

const port = Number(process.argv[2]);
const tls = process.argv.length === 5;
const server = new SMTPServer({
  name: "smtp-server.bench",
  disableReverseLookup: true,
  authOptional: true,
  ...(tls
    ? {
        key: fs.readFileSync(process.argv[4]),
        cert: fs.readFileSync(process.argv[3]),
        disabledCommands: ["AUTH"],
      }
    : { hideSTARTTLS: true, disabledCommands: ["AUTH", "STARTTLS"] }),
  logger: false,
  socketTimeout: 300000,
  onData(stream, session, callback) {
    stream.on("end", () => callback());
    stream.resume();
  },
});
server.on("error", (err) => {
  console.error(`smtp-server: ${err.message}`);
});
process.on("SIGTERM", () => process.exit(0));
process.on("SIGINT", () => process.exit(0));
server.listen(port, "127.0.0.1", 4096, () => console.log("ready"));
