// The reading of `strace -f -e trace=connect` output that guards the window's connections.
// The lines are real strace 6.1 output; the outside addresses come from UDP sockets, whose
// connect() only picks a peer and sends nothing, on documentation networks (192.0.2.0/24,
// 2001:db8::/32).
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { isLoopback, outsideConnections, parseConnects } from "./connections.mjs";
import { connectionTrace, freePort } from "./support.mjs";

const LOCAL = [
  ["IPv4 loopback", `6935  connect(7, {sa_family=AF_INET, sin_port=htons(53239), sin_addr=inet_addr("127.0.0.1")}, 16) = 0`],
  ["another address of 127/8", `6935  connect(7, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("127.0.0.53")}, 16) = 0`],
  ["IPv6 loopback", `6935  connect(7, {sa_family=AF_INET6, sin6_port=htons(33969), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "::1", &sin6_addr), sin6_scope_id=0}, 28) = 0`],
  ["IPv4 loopback on an IPv6 socket", `6935  connect(7, {sa_family=AF_INET6, sin6_port=htons(33615), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6_addr), sin6_scope_id=0}, 28) = 0`],
  ["local socket", `6935  connect(7, {sa_family=AF_UNIX, sun_path="/tmp/strace-cap/s.sock"}, 25) = 0`],
  ["abstract local socket, refused", `6935  connect(7, {sa_family=AF_UNIX, sun_path=@"corvia-abstract"}, 18) = -1 ECONNREFUSED (Connection refused)`],
  ["netlink", `6935  connect(8, {sa_family=AF_NETLINK, nl_pid=0, nl_groups=00000000}, 12) = 0`],
  ["AF_UNSPEC dissolves a peer", `6935  connect(7, {sa_family=AF_UNSPEC, sa_data="\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0"}, 16) = 0`],
  ["an unfinished local call", `7050  connect(9, {sa_family=AF_UNIX, sun_path="/tmp/strace-cap/none.sock"}, 28 <unfinished ...>`],
];

const OUTSIDE = [
  ["IPv4 outside", `6935  connect(7, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("192.0.2.10")}, 16) = 0`],
  ["IPv6 outside", `6935  connect(8, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "2001:db8::10", &sin6_addr), sin6_scope_id=0}, 28) = 0`],
  ["an outside IPv4 address on an IPv6 socket", `6935  connect(8, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "::ffff:192.0.2.10", &sin6_addr), sin6_scope_id=0}, 28) = 0`],
  // The address is printed when the call starts: an interrupted call is judged by its start.
  ["an unfinished outside call", `9301  connect(6, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr("192.0.2.10")}, 16 <unfinished ...>`],
  ["an address strace could not read", `9228  connect(3, 0x10, 16)              = -1 EFAULT (Bad address)`],
];

describe("outside connections in a connect() trace", () => {
  for (const [name, line] of LOCAL) {
    it(`lets pass: ${name}`, () => assert.deepEqual(outsideConnections(line + "\n"), []));
  }
  for (const [name, line] of OUTSIDE) {
    it(`reports: ${name}`, () => assert.deepEqual(outsideConnections(line + "\n"), [line]));
  }

  it("picks the outside lines out of a whole -f trace, interrupted and resumed calls among them", () => {
    // Threads connecting UDP sockets in turn to an outside and to the loopback address, from
    // one real trace, with a local socket's call, exits and a signal from another.
    const trace = [
      `9228  connect(3, 0x10, 16)              = -1 EFAULT (Bad address)`,
      `9298  connect(4, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr("127.0.0.1")}, 16) = 0`,
      `9298  connect(4, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr("192.0.2.10")}, 16) = 0`,
      `9301  connect(6, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr("192.0.2.10")}, 16 <unfinished ...>`,
      `9298  connect(4, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr("127.0.0.1")}, 16) = 0`,
      `9301  <... connect resumed>)            = 0`,
      `9298  connect(4, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr("127.0.0.1")}, 16 <unfinished ...>`,
      `7051  connect(11, {sa_family=AF_UNIX, sun_path="/tmp/strace-cap/none.sock"}, 28) = -1 ENOENT (No such file or directory)`,
      `9298  <... connect resumed>)            = 0`,
      `7051  +++ exited with 0 +++`,
      `6935  --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=6938, si_uid=0, si_status=0, si_utime=0, si_stime=0} ---`,
      `6935  +++ exited with 0 +++`,
      "",
    ].join("\n");
    const lines = trace.split("\n");
    assert.deepEqual(outsideConnections(trace), [lines[0], lines[2], lines[3]]);
    assert.deepEqual(
      parseConnects(trace).map(({ pid, family, address }) => [pid, family, address]),
      [
        [9228, null, null],
        [9298, "AF_INET", "127.0.0.1"],
        [9298, "AF_INET", "192.0.2.10"],
        [9301, "AF_INET", "192.0.2.10"],
        [9298, "AF_INET", "127.0.0.1"],
        [9298, "AF_INET", "127.0.0.1"],
        [7051, "AF_UNIX", null],
      ],
    );
  });

  it("an empty trace (a window that connected nowhere) holds nothing outside", () => {
    assert.deepEqual(outsideConnections(""), []);
  });
});

describe("loopback addresses", () => {
  const cases = [
    ["AF_INET", "127.0.0.1", true],
    ["AF_INET", "127.255.255.254", true],
    ["AF_INET", "0.0.0.0", false],
    ["AF_INET", "10.0.0.1", false],
    ["AF_INET", "128.0.0.1", false],
    ["AF_INET", "1127.0.0.1", false],
    ["AF_INET6", "::1", true],
    ["AF_INET6", "::ffff:127.0.0.1", true],
    ["AF_INET6", "::", false],
    ["AF_INET6", "::11", false],
    ["AF_INET6", "fe80::1", false],
    ["AF_INET6", "::ffff:10.0.0.1", false],
    ["AF_INET6", "127.0.0.1", false],
    ["AF_UNIX", "127.0.0.1", false],
  ];
  for (const [family, address, loopback] of cases) {
    it(`${family} ${address} is ${loopback ? "" : "not "}the loopback`, () => assert.equal(isLoopback(family, address), loopback));
  }
});

// The tracing of a window as startApp does it, on a stand-in program: a shell whose child
// connects. Port of nothing listening: the call is refused and nothing is sent. 0.0.0.0 is
// taken by Linux as this machine, yet it is no loopback address, so it must be reported.
describe("a traced program's connections", () => {
  const run = async (host) => {
    const port = await freePort();
    const trace = connectionTrace();
    const script = `require("net").connect(${port}, ${JSON.stringify(host)}).on("error", () => {})`;
    const [program, args] = trace.command("/bin/sh", ["-c", `"${process.execPath}" -e '${script}'; true`]);
    // Without pipes, so check() itself has to wait for the detached tracer to finish.
    const r = spawnSync(program, args, { stdio: "ignore" });
    assert.equal(r.status, 0);
    return trace;
  };

  it("a child's connection to another address fails the check with its line", async () => {
    const trace = await run("0.0.0.0");
    await assert.rejects(trace.check(), /the window connected outside the machine:\n\d+ +connect\(\d+, \{sa_family=AF_INET, sin_port=htons\(\d+\), sin_addr=inet_addr\("0\.0\.0\.0"\)\}/);
  });

  it("a child's connection to the loopback passes, and was traced", async () => {
    const trace = await run("127.0.0.1");
    await trace.check();
    const calls = parseConnects(fs.readFileSync(trace.file, "utf8")).filter((c) => c.family === "AF_INET");
    assert.deepEqual(calls.map((c) => c.address), ["127.0.0.1"]);
  });
});
