// Start-up failures: without a display, and with a plain file where the data folder goes.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { appPath, connectionTrace, tempDir } from "./support.mjs";

function run(env) {
  return spawnSync(appPath, [], { env, encoding: "utf8", timeout: 30000 });
}

describe("start-up failures", () => {
  it("reports the toolkit's error without a display and writes nothing", () => {
    const home = tempDir("nodisplay");
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data") };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const r = run(env);
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /^errore durante l'avvio di Corvia Wiki AI: \S/);
    assert.equal(fs.existsSync(path.join(home, "data")), false);
  });

  it("fails with 'Failed to setup app: ' when a plain file stands where the data folder goes", () => {
    const home = tempDir("plainfile");
    const data = path.join(home, "data");
    fs.mkdirSync(data);
    const blocker = path.join(data, "it.corvia.wikiai");
    fs.writeFileSync(blocker, "da non toccare\n");
    const r = run({ ...process.env, HOME: home, XDG_DATA_HOME: data });
    assert.notEqual(r.status, 0, r.stderr);
    assert.match(r.stderr, /^Failed to setup app: \S/m);
    assert.equal(fs.readFileSync(blocker, "utf8"), "da non toccare\n");
  });

  it("a second start keeps the registry's rows", async () => {
    const home = tempDir("second");
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data") };
    const wikis = path.join(home, "wikis");
    fs.mkdirSync(wikis);
    const cli = (...args) => spawnSync(appPath, args, { env, encoding: "utf8" });
    assert.equal(cli("wiki", "create", "Prima", wikis).status, 0);
    // The window starts on the same registry (under strace, as every window of the suite) and
    // is closed from outside after a moment.
    const trace = connectionTrace();
    const [program, traced] = trace.command(appPath, []);
    const r = spawnSync(program, traced, { env, encoding: "utf8", timeout: 4000, killSignal: "SIGTERM" });
    assert.equal(r.signal, "SIGTERM", r.stderr);
    await trace.check();
    const list = JSON.parse(cli("invoke", "list_wikis").stdout);
    assert.deepEqual(list.map((w) => w.name), ["Prima"]);
  });
});
