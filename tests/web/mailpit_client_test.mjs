// Mailpit's own API client from npm (mailpit-api) against ovt-smtpd: what a
// developer's existing test helpers call works unchanged.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { MailpitClient } from "mailpit-api";
import { checks, sendMail, startServer } from "./harness.mjs";

const downstream = await startServer();
const server = await startServer(["--chaos", "--release-to", `127.0.0.1:${downstream.smtpPort}`]);
const mailpit = new MailpitClient(server.base);
const csv = Buffer.from("id,total\n1001,42.00\n");
const { check, summary } = checks();

try {
  sendMail(server, { from: "Shop <orders@shop.test>", to: ["ann@example.org"], subject: "Welcome aboard",
                     text: "Your account is ready.", html: "<p>Your <b>account</b> is ready.</p>",
                     attachments: [{ name: "invoice.csv", type: "text/csv", base64: csv.toString("base64") }] });
  sendMail(server, { from: "news@shop.test", to: ["bob@example.org"], subject: "Weekly news", text: "News." });

  await check("waitForMessage and getMessageSummary", async () => {
    const m = await mailpit.waitForMessage({ query: "subject:Welcome" }, { timeout: 5000, interval: 50 });
    assert.equal(m.Subject, "Welcome aboard");
    assert.deepEqual(m.From, { Name: "Shop", Address: "orders@shop.test" });
    assert.deepEqual(m.To, [{ Name: "", Address: "ann@example.org" }]);
    assert.match(m.Text, /Your account is ready\./);
    assert.match(m.HTML, /<b>account<\/b>/);
    assert.equal(m.Attachments.length, 1);
    assert.equal(m.Attachments[0].FileName, "invoice.csv");
  });

  await check("listMessages, searchMessages and waitForMessages", async () => {
    const list = await mailpit.listMessages();
    assert.equal(list.total, 2);
    assert.deepEqual(list.messages.map((m) => m.Subject), ["Weekly news", "Welcome aboard"]);
    const page = await mailpit.listMessages(1, 1);
    assert.deepEqual(page.messages.map((m) => m.Subject), ["Welcome aboard"]);
    const found = await mailpit.searchMessages({ query: "to:bob@example.org" });
    assert.deepEqual(found.messages.map((m) => m.Subject), ["Weekly news"]);
    assert.equal((await mailpit.waitForMessages({ count: 2 }, { timeout: 2000 })).messages_count, 2);
  });

  await check("headers, source, attachment, rendered HTML and text", async () => {
    const id = (await mailpit.searchMessages({ query: "subject:Welcome" })).messages[0].ID;
    const m = await mailpit.getMessageSummary(id);
    assert.deepEqual((await mailpit.getMessageHeaders(id)).Subject, ["Welcome aboard"]);
    const source = await mailpit.getMessageSource(id);
    const file = readdirSync(server.mail).find((f) => readFileSync(path.join(server.mail, f), "latin1")
                                                     .includes("Subject: Welcome aboard"));
    assert.equal(source, readFileSync(path.join(server.mail, file), "utf8"));
    const part = await mailpit.getMessageAttachment(id, m.Attachments[0].PartID);
    assert.ok(Buffer.from(await part.arrayBuffer()).equals(csv));
    assert.match(await mailpit.renderMessageHTML(id), /<b>account<\/b>/);
    assert.match(await mailpit.renderMessageText("latest"), /News\./);
  });

  await check("setReadStatus and getInfo", async () => {
    await mailpit.setReadStatus({ Read: true });
    assert.equal((await mailpit.listMessages()).unread, 0);
    await mailpit.setReadStatus({ Search: "subject:news", Read: false });
    const info = await mailpit.getInfo();
    assert.equal(info.Messages, 2);
    assert.equal(info.Unread, 1);
    assert.equal((await mailpit.getConfiguration()).MessageRelay.Enabled, true);
  });

  await check("releaseMessage sends it on to the allowed server", async () => {
    const id = (await mailpit.searchMessages({ query: "subject:Welcome" })).messages[0].ID;
    assert.equal(await mailpit.releaseMessage(id, { To: ["carol@example.net"] }), "ok");
    const released = new MailpitClient(downstream.base);
    const m = await released.waitForMessage({ query: "subject:Welcome" }, { timeout: 5000, interval: 50 });
    assert.equal(m.Envelope.From, "orders@shop.test");
    assert.deepEqual(m.Envelope.To, ["carol@example.net"]);
    assert.doesNotMatch(await released.getMessageSource(m.ID), /Delivered-To: ann@example\.org/);
  });

  await check("getChaosTriggers and setChaosTriggers", async () => {
    const none = await mailpit.getChaosTriggers();
    assert.deepEqual(none.Recipient, { ErrorCode: 451, Probability: 0 });
    const set = await mailpit.setChaosTriggers({ Recipient: { ErrorCode: 550, Probability: 100 } });
    assert.deepEqual(set.Recipient, { ErrorCode: 550, Probability: 100 });
    assert.throws(() => sendMail(server, { from: "a@b.test", to: ["c@d.test"], subject: "refused" }));
    await mailpit.setChaosTriggers();
    sendMail(server, { from: "a@b.test", to: ["c@d.test"], subject: "accepted again" });
  });

  await check("deleteMessagesBySearch and deleteMessages", async () => {
    await mailpit.waitForMessages({ count: 3 }, { timeout: 2000, interval: 50 });
    await mailpit.deleteMessagesBySearch({ query: "subject:news" });
    assert.equal((await mailpit.listMessages()).total, 2);
    await mailpit.deleteMessages();
    assert.equal((await mailpit.listMessages()).total, 0);
  });
} finally {
  await server.stop();
  await downstream.stop();
}
summary();
