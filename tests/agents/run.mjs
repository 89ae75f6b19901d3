#!/usr/bin/env node
// Runs each agent's own command-line program for one headless turn with velmar-hook wired
// in by `velmar-wire install` (--wire) into the turn's home, against a scripted model on
// 127.0.0.1 and a scripted application on a temporary Unix socket, and checks what reached
// the application and what the agent did with the answer. The ask cases put velmar-monitor
// --ask (--monitor) on the socket instead, under a pseudo-terminal from util-linux's
// script(1), and answer its questions there. The remove case checks `velmar-wire status`
// before and after, that `velmar-wire remove` gives the file back as it was, and that a
// second turn then reaches no application.
//
// Usage: node tests/agents/run.mjs --hook ABSOLUTE-PATH --wire PATH --modules NODE_MODULES-DIR
//          [--monitor PATH] [--agent NAME]... [--case NAME]... [--deadline SECONDS] [--verbose]
// Every case runs for every agent; the last line counts them. --deadline bounds the whole
// run (default 420 s): cases not started by then fail.
// scripts/agents-e2e installs the agents and calls this.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { AGENTS } from "./agents.mjs";
import { event_name, start_application } from "./application.mjs";
import { start_model_server } from "./model_servers.mjs";

const PROMPT = "Create the file named marker in this folder.";
const REASON = "blocked by the scripted application";
const TURN_TIMEOUT_MS = 120_000;
// How long the application holds the permission event before it denies.
const HOLD_MS = 3_000;
// Hooks an agent starts as it exits may still be talking to the application.
const SETTLE_MS = 300;
// Set in every agent's environment; whatever still carries it after a turn is ended.
const RUN_VARIABLE = "VELMAR_AGENTS_RUN";
// Set in the environment of a monitor that an ask case starts, and of its pseudo-terminal.
const MONITOR_VARIABLE = "VELMAR_AGENTS_MONITOR";
// What velmar-monitor --ask gives as the reason of a denial.
const MONITOR_REASON = "Denied in velmar-monitor";
// How long the monitor's questions wait, and how long it may take to start listening.
const ASK_TIMEOUT_S = 30;
const MONITOR_START_MS = 10_000;

// ---------------------------------------------------------------------------------------
// velmar-wire: the wiring of one agent.

// Runs velmar-wire with `args` in the home `home`, asking `socket`. Gives { status, out, err }.
function velmar_wire(ctx, home, socket, args) {
  const run = spawnSync(ctx.wire, args, {
    env: { PATH: process.env.PATH, HOME: home, VELMAR_SOCKET: socket, LANG: "C.UTF-8" },
    encoding: "utf8", timeout: 30_000,
  });
  return { status: run.status, out: run.stdout || "", err: run.stderr || (run.error ? String(run.error) : "") };
}

// What `velmar-wire print` wires for the agent: { wired (its events), text }.
export function printed_wiring(wire, agent, hook_path) {
  const run = spawnSync(wire, ["print", agent.name, "--hook", hook_path], { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`velmar-wire print ${agent.name}: ${run.stderr || run.error}`);
  const text = run.stdout;
  const wired = agent.wired ? agent.wired(text) : new Set(Object.keys(JSON.parse(text).hooks || {}));
  return { wired, text };
}

// `velmar-wire status --json` for the agent: its one object, and the exit status.
function wire_status(ctx, home, socket) {
  const run = velmar_wire(ctx, home, socket, ["status", "--json", ctx.agent.name]);
  let report = null;
  try {
    report = JSON.parse(run.out);
  } catch {
    // Left null: the caller reports the output.
  }
  return { status: run.status, report, text: run.out + run.err };
}

// The agent's wiring file as it stands: its JSON (or text), or null when there is none.
function file_state(file) {
  if (!fs.existsSync(file)) return null;
  const text = fs.readFileSync(file, "utf8");
  try {
    return JSON.stringify(JSON.parse(text));
  } catch {
    return text;
  }
}

// ---------------------------------------------------------------------------------------
// Processes and what keeps the agents off the network.

// Ends every process whose environment carries `token` in RUN_VARIABLE: the agent, the
// hooks it started and anything that left the agent's process group. Gives their count.
function end_leftovers(token, variable = RUN_VARIABLE) {
  const needle = `\0${variable}=${token}\0`;
  let ended = 0;
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let environment;
    try {
      environment = "\0" + fs.readFileSync(`/proc/${entry}/environ`, "latin1");
    } catch {
      continue;
    }
    if (!environment.includes(needle)) continue;
    try {
      process.kill(Number(entry), "SIGKILL");
      ended += 1;
    } catch {
      // Gone in the meantime.
    }
  }
  return ended;
}

// A proxy on 127.0.0.1 that refuses everything and writes down where the agent tried to go,
// so that a lookup of another host fails at once instead of waiting for DNS or a route. It
// also stands in for the package registry, with a 404 that npm does not retry.
async function start_network_guard() {
  const attempts = [];
  const server = http.createServer((request, response) => {
    // A proxied request names its URL whole; one to the registry below, only its path.
    attempts.push(request.url.startsWith("/") ? `package registry ${request.url}` : request.url);
    response.writeHead(404, { connection: "close" });
    response.end();
  });
  server.on("connect", (request, socket) => {
    attempts.push(request.url);
    socket.on("error", () => {});
    socket.end("HTTP/1.1 403 Forbidden\r\n\r\n");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const proxy = `http://127.0.0.1:${server.address().port}`;
  return {
    attempts,
    env: {
      HTTP_PROXY: proxy, HTTPS_PROXY: proxy, http_proxy: proxy, https_proxy: proxy,
      NO_PROXY: "127.0.0.1,localhost", no_proxy: "127.0.0.1,localhost",
      // Package installs that an agent starts by itself end at the first answer, a 404.
      npm_config_registry: `${proxy}/`,
    },
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

const running_turns = new Set();
// The monitors of the ask cases still running, by the token in MONITOR_VARIABLE.
const running_monitors = new Set();

// Ends the turns still running and removes their folders, when the runner itself is
// stopped.
function end_all_turns() {
  for (const token of running_monitors) end_leftovers(token, MONITOR_VARIABLE);
  for (const tmp of running_turns) {
    end_leftovers(tmp);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => {
    end_all_turns();
    console.error(`agents-e2e: stopped by ${signal}`);
    process.exit(1);
  });
}
process.on("exit", end_all_turns);

// The scripted application of application.mjs, answering with `answer`, as run_turn starts
// it on the turn's socket.
const scripted = (answer) => (socket) => start_application(socket, answer);

const shell_quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;

// `velmar-monitor --ask` on `socket`, as run_turn starts it, under a pseudo-terminal that
// util-linux's script(1) provides. Every question it asks is answered with `answer` ("y" or
// "n") and Enter once the question's prompt is on the terminal. Resolves, once the monitor
// listens, to { requests, questions, output(), close() }: `requests` as application.mjs
// records them (only the event's name and agent, from the monitor's lines), `questions`
// each { agent, event, text }.
async function start_asking_monitor(monitor, socket, answer) {
  if (!monitor) throw new Error("no --monitor given, so there is no velmar-monitor to ask");
  const token = path.dirname(socket);
  const command = [monitor, "--socket", socket, "--ask", "--ask-timeout", String(ASK_TIMEOUT_S)]
    .map(shell_quote).join(" ");
  const child = spawn("script", ["-q", "-e", "-c", command, "/dev/null"], {
    env: { PATH: process.env.PATH, LANG: "C.UTF-8", TERM: "dumb", NO_COLOR: "1", [MONITOR_VARIABLE]: token },
    detached: true, stdio: ["pipe", "pipe", "pipe"],
  });
  running_monitors.add(token);
  const requests = [];
  const questions = [];
  let output = "";
  let scanned = 0;
  let exited = null;
  let listening = () => {};
  child.stdin.on("error", () => {});
  child.stdout.on("data", (chunk) => {
    output += chunk.toString("utf8").replaceAll("\r", "");
    // Whole lines, and the prompt that ends a question without a line feed.
    for (;;) {
      const rest = output.slice(scanned);
      const end = rest.indexOf("\n");
      const prompt = /^.*\? \[y\/n(?:\/a)?\]/.exec(rest);
      if (end < 0 && !prompt) break;
      const line = prompt && (end < 0 || prompt[0].length <= end) ? prompt[0] : rest.slice(0, end);
      scanned += line.length + (rest[line.length] === "\n" ? 1 : 0);
      if (line.startsWith("velmar-monitor: listening on ")) listening();
      const relay = /^\[[\d:]+\] #\d+ relay\s+(\S+)\s+(\S+)/.exec(line);
      if (relay) requests.push({ request: { app: relay[1], hook: { hook_event_name: relay[2] } } });
      const question = /^question #\d+ (\S+) (\S+)/.exec(line);
      if (question) questions.push({ agent: question[1], event: question[2], text: line, answered: false });
      if (/\? \[y\/n(?:\/a)?\]$/.test(line)) {
        const open = questions.find((q) => !q.answered);
        if (open) {
          open.answered = true;
          child.stdin.write(`${answer}\n`);
        }
      }
    }
  });
  child.stderr.on("data", (chunk) => { output += chunk.toString("utf8"); });
  const gone = new Promise((resolve) => {
    child.on("error", (error) => {
      output += `cannot start script: ${error.message}\n`;
      exited = "not started";
      resolve();
    });
    child.on("exit", (code, signal) => {
      exited = code ?? signal;
      resolve();
    });
  });
  const close = async () => {
    child.stdin.end();
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // Gone already.
    }
    await Promise.race([gone, new Promise((resolve) => setTimeout(resolve, 2_000))]);
    end_leftovers(token, MONITOR_VARIABLE);
    running_monitors.delete(token);
  };
  const started = await Promise.race([
    new Promise((resolve) => { listening = () => resolve(true); }),
    gone.then(() => false),
    new Promise((resolve) => setTimeout(() => resolve(false), MONITOR_START_MS)),
  ]);
  if (!started) {
    await close();
    const how = exited === null ? `within ${MONITOR_START_MS / 1000} s` : `(it ended with ${exited})`;
    throw new Error(`velmar-monitor --ask did not start listening ${how}:\n${output}`);
  }
  return { requests, questions, output: () => output, close };
}

// One headless turn of `ctx.agent`, in a home where `velmar-wire install` wired the hook.
// `application(socket)` starts what listens on the socket and resolves to { requests,
// close() }; null leaves the socket unused. `permitted` as in agents.mjs. `then(turn, more)`,
// when given, runs after the turn with the home still there: `more` has { home, socket,
// wire(args), status(), again() }, `again()` running the same agent once more.
async function run_turn(ctx, { application, permitted = true, then = null }) {
  const { agent } = ctx;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "va-"));
  const home = path.join(tmp, "home");
  const work = path.join(tmp, "work");
  fs.mkdirSync(home);
  fs.mkdirSync(work);
  const socket = path.join(tmp, "s");
  const marker = path.join(work, "marker");
  const command = `touch ${marker}`;
  running_turns.add(tmp);

  const servers = [];
  let child = null;
  try {
    const model = await start_model_server(agent.api, command);
    servers.push(model);
    const guard = await start_network_guard();
    servers.push(guard);
    const app = application ? await application(socket) : null;
    if (app) servers.push(app);
    agent.configure({ home, model_url: model.url });
    const before_wiring = wire_status(ctx, home, socket);
    const wired_file = before_wiring.report && before_wiring.report.file;
    if (!wired_file) throw new Error(`velmar-wire status ${agent.name} named no file: ${before_wiring.text}`);
    const start_file = file_state(wired_file);
    const installed = velmar_wire(ctx, home, socket, ["install", "--hook", ctx.hook, agent.name]);
    if (installed.status !== 0) {
      throw new Error(`velmar-wire install ${agent.name} exited with ${installed.status}: ${installed.err}`);
    }

    const env = {
      PATH: process.env.PATH,
      HOME: home,
      USER: os.userInfo().username,
      LANG: "C.UTF-8",
      TERM: "dumb",
      NO_COLOR: "1",
      VELMAR_SOCKET: socket,
      [RUN_VARIABLE]: tmp,
      ...guard.env,
      ...agent.env(model.url),
    };
    const spawn_agent = async () => {
      const started = performance.now();
      child = spawn(ctx.bin, agent.args(PROMPT, permitted), {
        cwd: work, env, detached: true, stdio: ["ignore", "pipe", "pipe"],
      });
      let stdout = "";
      let stderr = "";
      child.stdout.on("data", (chunk) => { stdout += chunk; });
      child.stderr.on("data", (chunk) => { stderr += chunk; });
      let timed_out = false;
      const limit = Math.min(TURN_TIMEOUT_MS, Math.max(1_000, ctx.deadline - performance.now()));
      const timer = setTimeout(() => {
        timed_out = true;
        end_leftovers(tmp);
      }, limit);
      const [code, signal] = await new Promise((resolve) => {
        child.on("error", (error) => {
          stderr += `cannot start ${ctx.bin}: ${error.message}\n`;
          resolve([null, null]);
        });
        // Not "close": a process the agent left behind may hold its output open.
        child.on("exit", (exit_code, exit_signal) => resolve([exit_code, exit_signal]));
      });
      clearTimeout(timer);
      const ms = performance.now() - started;
      await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
      return { code, signal, timed_out, limit, ms, stdout, stderr };
    };
    const first = await spawn_agent();
    const turn = {
      ...first, command,
      leftovers: end_leftovers(tmp),
      requests: app ? [...app.requests] : [],
      model_requests: [...model.requests],
      network: guard.attempts,
      marker_exists: fs.existsSync(marker),
      before_wiring, start_file, wired_file,
    };
    if (then) {
      await then(turn, {
        home, socket,
        file: () => file_state(wired_file),
        wire: (args) => velmar_wire(ctx, home, socket, args),
        status: () => wire_status(ctx, home, socket),
        again: async () => {
          const seen = app ? app.requests.length : 0;
          fs.rmSync(marker, { force: true });
          const second = await spawn_agent();
          return { ...second, leftovers: end_leftovers(tmp), requests: app ? app.requests.slice(seen) : [],
            marker_exists: fs.existsSync(marker) };
        },
      });
    }
    return turn;
  } finally {
    if (child && child.pid) {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // The group is empty.
      }
    }
    end_leftovers(tmp);
    running_turns.delete(tmp);
    for (const server of servers) await server.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------
// What each case expects. Each check gives a list of problems, { event, text }.

function ended_normally(turn) {
  if (turn.timed_out) return [{ text: `the turn did not end within ${(turn.limit / 1000).toFixed(0)} s` }];
  if (turn.code !== 0) {
    return [{ text: `the agent exited with ${turn.code === null ? `signal ${turn.signal}` : `status ${turn.code}`}` }];
  }
  return [];
}

function command_ran(ctx, turn, expected) {
  if (turn.marker_exists === expected) return [];
  return [{
    event: ctx.agent.tool_event.name,
    text: expected ? "the shell command did not run" : "the shell command ran although the application denied it",
  }];
}

// Every event that the turn produces reached the application once or more, named as
// velmar-wire wires it, from this agent, and the tool event carries the command.
function events_arrived(ctx, turn) {
  const { agent, wired } = ctx;
  const problems = [];
  for (const event of agent.turn_events) {
    if (!wired.has(event)) problems.push({ event, text: "velmar-wire does not wire this event" });
    if (!turn.requests.some(({ request }) => event_name(request) === event)) {
      problems.push({ event, text: "did not reach the application" });
    }
  }
  for (const { request } of turn.requests) {
    const name = event_name(request);
    if (!wired.has(name)) problems.push({ event: name, text: "reached the application but is not wired" });
    if (request.app !== agent.name) {
      problems.push({ event: name, text: `arrived as app "${request.app}", not "${agent.name}"` });
    }
    if (name === agent.tool_event.name && agent.tool_event.command_of(request.hook) !== turn.command) {
      problems.push({ event: name, text: `the event does not carry the command: ${JSON.stringify(request.hook)}` });
    }
  }
  return problems;
}

// The agent counted no hook run as failed.
function no_failed_hooks(ctx, turn) {
  if (!ctx.agent.failed_hooks) return [];
  return ctx.agent.failed_hooks(turn.stderr).map((event) => ({ event, text: "the agent reports the hook run as failed" }));
}

// The model heard why: a request after the denial carries the application's reason.
function model_told(ctx, turn) {
  if (turn.model_requests.some(({ body }) => JSON.stringify(body).includes(REASON))) return [];
  return [{ event: ctx.agent.tool_event.name, text: "the model was not given the application's reason" }];
}

// Answers the tool event with `frames` and every other event with a reply without output.
function on_tool_event(ctx, frames) {
  return (request) => (event_name(request) === ctx.agent.tool_event.name ? frames : [{ frame: {} }]);
}

// Each case runs one turn and gives [turn, problems]. A case that `decides` needs the
// agent's `decisions` and is skipped for an agent without them.
const CASES = [
  {
    name: "default answer",
    run: async (ctx) => {
      const turn = await run_turn(ctx, { application: scripted(() => [{ frame: {} }]) });
      return [turn, [...ended_normally(turn), ...events_arrived(ctx, turn), ...command_ran(ctx, turn, true)]];
    },
  },
  {
    name: "deny",
    decides: true,
    run: async (ctx) => {
      const deny = { frame: { output: ctx.agent.decisions.deny(REASON) } };
      const turn = await run_turn(ctx, { application: scripted(on_tool_event(ctx, [deny])) });
      return [turn, [...ended_normally(turn), ...command_ran(ctx, turn, false), ...model_told(ctx, turn)]];
    },
  },
  {
    // Without the agent's own permission for the shell, so that the hook's allow decides.
    name: "allow",
    decides: true,
    run: async (ctx) => {
      const output = ctx.agent.decisions.allow();
      const allow = { frame: output === null ? {} : { output } };
      const turn = await run_turn(ctx, { application: scripted(on_tool_event(ctx, [allow])), permitted: false });
      return [turn, [...ended_normally(turn), ...command_ran(ctx, turn, true)]];
    },
  },
  {
    name: "no application",
    run: async (ctx) => {
      const turn = await run_turn(ctx, { application: null });
      return [turn, [...ended_normally(turn), ...command_ran(ctx, turn, true)]];
    },
  },
  {
    // velmar-wire's status before and after, remove restoring the file, and a second turn
    // that reaches no application.
    name: "remove",
    run: async (ctx) => {
      const problems = [];
      const problem = (text) => problems.push({ text });
      const wired_events = (status) => new Set(((status.report && status.report.wired) || []).map((w) => w.event));
      const turn = await run_turn(ctx, {
        application: scripted(() => [{ frame: {} }]),
        then: async (first, more) => {
          const wired = more.status();
          const listed = wired_events(wired);
          if (wired.status !== 0 || (wired.report && wired.report.problems.length > 0)) {
            problem(`velmar-wire status after install exited with ${wired.status}:\n${wired.text}`);
          }
          for (const event of ctx.wired) {
            if (!listed.has(event)) problem(`velmar-wire status does not list ${event} as wired`);
          }
          const removed = more.wire(["remove", ctx.agent.name]);
          if (removed.status !== 0) problem(`velmar-wire remove exited with ${removed.status}: ${removed.err}`);
          const now = more.file();
          const restored = now === first.start_file ||
            (first.start_file === null && (now === null || now === "{}"));
          if (!restored) problem(`remove left ${now}, not the file as it was: ${first.start_file}`);
          const after = more.status();
          if (after.status !== 0 || wired_events(after).size > 0) {
            problem(`velmar-wire status after remove exited with ${after.status}:\n${after.text}`);
          }
          const second = await more.again();
          problems.push(...ended_normally(second).map(({ text }) => ({ text: `second turn: ${text}` })));
          if (second.requests.length > 0) {
            problem(`the second turn, after remove, reached the application with ${
              second.requests.map(({ request }) => event_name(request)).join(" ")}`);
          }
          if (!second.marker_exists) problem("in the second turn the shell command did not run");
        },
      });
      const before = turn.before_wiring;
      if (before.status !== 0 || wired_events(before).size > 0) {
        problem(`velmar-wire status before install exited with ${before.status}:\n${before.text}`);
      }
      return [turn, [...ended_normally(turn), ...events_arrived(ctx, turn), ...problems]];
    },
  },
  {
    name: "hold, then deny",
    decides: true,
    run: async (ctx) => {
      const frames = [
        { frame: { hold: true } },
        { frame: { output: ctx.agent.decisions.deny(REASON) }, after_ms: HOLD_MS },
      ];
      const turn = await run_turn(ctx, { application: scripted(on_tool_event(ctx, frames)) });
      const problems = [...ended_normally(turn), ...command_ran(ctx, turn, false)];
      const event = ctx.agent.tool_event.name;
      const held = turn.requests.find(({ request }) => event_name(request) === event);
      if (!held) {
        problems.push({ event, text: "did not reach the application" });
      } else if (held.written < frames.length) {
        const after = held.hung_up_at === null ? "?" : ((held.hung_up_at - held.at) / 1000).toFixed(1);
        problems.push({ event, text: `the hook was gone ${after} s into a ${HOLD_MS / 1000} s hold` });
      }
      return [turn, problems];
    },
  },
  {
    // velmar-monitor --ask under a pseudo-terminal, answered n at its question.
    name: "ask, deny",
    decides: true,
    run: async (ctx) => {
      const [turn, problems] = await ask_turn(ctx, "n", true);
      problems.push(...command_ran(ctx, turn, false));
      if (!turn.model_requests.some(({ body }) => JSON.stringify(body).includes(MONITOR_REASON))) {
        problems.push({ event: ctx.agent.tool_event.name, text: "the model was not given the monitor's reason" });
      }
      return [turn, problems];
    },
  },
  {
    // Answered y, without the agent's own permission for the shell.
    name: "ask, allow",
    decides: true,
    run: async (ctx) => {
      const [turn, problems] = await ask_turn(ctx, "y", false);
      return [turn, [...problems, ...command_ran(ctx, turn, true)]];
    },
  },
  {
    // Nothing typed: a script denies through `velmar-hook ctl answer <number> '"deny"'`.
    name: "ask, ctl answer deny",
    decides: true,
    run: async (ctx) => {
      const [turn, problems] = await ctl_answer_turn(ctx);
      problems.push(...command_ran(ctx, turn, false));
      return [turn, problems];
    },
  },
];

// One turn with velmar-monitor --ask as the application, whose questions are answered by
// `velmar-hook ctl answer` (the hook beside the monitor), not at the terminal. Gives
// [turn, problems]: the turn ended normally and each ctl answer succeeded.
async function ctl_answer_turn(ctx) {
  const hook = path.join(path.dirname(ctx.monitor ?? ""), "velmar-hook");
  const answered = new Set();
  const ctl_problems = [];
  let monitor = null;
  let timer = null;
  const application = async (socket) => {
    monitor = await start_asking_monitor(ctx.monitor, socket, "");  // Enter alone: no answer
    timer = setInterval(() => {
      for (const question of monitor.questions) {
        const number = /^question #(\d+) /.exec(question.text)?.[1];
        if (!number || answered.has(number)) continue;
        answered.add(number);
        const ctl = spawn(hook, ["ctl", "answer", number, '"deny"'], {
          env: { PATH: process.env.PATH, VELMAR_SOCKET: socket }, stdio: ["ignore", "pipe", "pipe"],
        });
        let out = "";
        ctl.stdout.on("data", (chunk) => { out += chunk; });
        ctl.stderr.on("data", (chunk) => { out += chunk; });
        ctl.on("error", (error) => ctl_problems.push({ event: question.event, text: `ctl: ${error.message}` }));
        ctl.on("exit", (code) => {
          if (code !== 0) ctl_problems.push({ event: question.event, text: `ctl answer exited ${code}: ${out}` });
        });
      }
    }, 100);
    return { ...monitor, close: async () => { clearInterval(timer); await monitor.close(); } };
  };
  const turn = await run_turn(ctx, { application, permitted: true });
  clearInterval(timer);
  turn.monitor_output = monitor ? monitor.output() : "";
  const problems = [...ended_normally(turn), ...ctl_problems];
  const event = ctx.agent.tool_event.name;
  if (!monitor || !monitor.questions.some((q) => q.event === event)) {
    problems.push({ event, text: "velmar-monitor --ask asked no question about the event" });
  }
  if (answered.size === 0) problems.push({ event, text: "no question was answered through ctl" });
  return [turn, problems];
}

// One turn with velmar-monitor --ask as the application, each of its questions answered
// with `answer`. Gives [turn, problems]: the turn ended normally and the monitor asked
// about the tool event, of this agent.
async function ask_turn(ctx, answer, permitted) {
  let monitor = null;
  const application = async (socket) => {
    monitor = await start_asking_monitor(ctx.monitor, socket, answer);
    return monitor;
  };
  const turn = await run_turn(ctx, { application, permitted });
  turn.monitor_output = monitor ? monitor.output() : "";
  const problems = ended_normally(turn);
  const event = ctx.agent.tool_event.name;
  const asked = monitor ? monitor.questions.filter((q) => q.event === event) : [];
  if (asked.length === 0) {
    problems.push({ event, text: "velmar-monitor --ask asked no question about the event" });
  }
  for (const question of asked) {
    if (question.agent !== ctx.agent.name) {
      problems.push({ event, text: `the question names agent "${question.agent}": ${question.text}` });
    }
    if (!question.answered) problems.push({ event, text: `the question got no prompt to answer: ${question.text}` });
  }
  return [turn, problems];
}

// ---------------------------------------------------------------------------------------

function parse_args(argv) {
  const options = { agents: [], cases: [], deadline: 420, verbose: false };
  for (let i = 0; i < argv.length; i += 1) {
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      i += 1;
      return argv[i];
    };
    switch (argv[i]) {
      case "--hook": options.hook = value(); break;
      case "--wire": options.wire = value(); break;
      case "--modules": options.modules = value(); break;
      case "--monitor": options.monitor = value(); break;
      case "--agent": options.agents.push(value()); break;
      case "--case": options.cases.push(value()); break;
      case "--deadline": options.deadline = Number(value()); break;
      case "--verbose": options.verbose = true; break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (!options.hook || !path.isAbsolute(options.hook) || !options.wire || !options.modules) {
    throw new Error("usage: run.mjs --hook ABSOLUTE-PATH --wire PATH --modules NODE_MODULES-DIR [--monitor PATH] "
      + "[--agent NAME]... [--case NAME]... [--deadline SECONDS] [--verbose]");
  }
  return options;
}

function tail(text, lines) {
  return text.trimEnd().split("\n").slice(-lines).map((line) => `      | ${line}`).join("\n");
}

function describe_turn(turn) {
  const events = turn.requests.map(({ request }) => event_name(request)).join(" ");
  return [
    `    events: ${events || "(none)"}`,
    `    model requests: ${turn.model_requests.map(({ method, url }) => `${method} ${url}`).join(", ") || "(none)"}`,
    `    exit: ${turn.code ?? turn.signal}, ${(turn.ms / 1000).toFixed(1)} s`,
    `    stdout:\n${tail(turn.stdout, 10)}`,
    `    stderr:\n${tail(turn.stderr, 20)}`,
    ...(turn.monitor_output ? [`    velmar-monitor's terminal (its request, question and decision lines):\n${
      tail(turn.monitor_output.split("\n").filter((line) => /^(\[|question #|reply: |velmar-monitor|.*\? \[y)/.test(line))
        .join("\n"), 40)}`] : []),
  ].join("\n");
}

async function main() {
  const options = parse_args(process.argv.slice(2));
  const deadline = performance.now() + options.deadline * 1000;
  const agents = AGENTS.filter((a) => options.agents.length === 0 || options.agents.includes(a.name));
  const cases = CASES.filter((c) => options.cases.length === 0 || options.cases.includes(c.name));
  let passed = 0;
  let failed = 0;
  let skipped = 0;

  for (const agent of agents) {
    const package_json = path.join(options.modules, agent.package, "package.json");
    const version = fs.existsSync(package_json) ? JSON.parse(fs.readFileSync(package_json, "utf8")).version : "?";
    const label = `${agent.name} ${version}`;
    let wiring;
    try {
      wiring = printed_wiring(options.wire, agent, options.hook);
    } catch (error) {
      console.log(`not ok  ${label}: ${error.message}`);
      failed += cases.length;
      continue;
    }
    console.log(`# ${label} (${agent.package}), wired by velmar-wire install`);
    const ctx = {
      agent, wired: wiring.wired, deadline, monitor: options.monitor, hook: options.hook,
      wire: options.wire, bin: path.join(options.modules, agent.bin),
    };
    for (const test_case of cases) {
      if (performance.now() > deadline) {
        console.log(`not ok  ${label}, ${test_case.name}: not run, the ${options.deadline} s deadline has passed`);
        failed += 1;
        continue;
      }
      if (test_case.decides && !agent.decisions) {
        skipped += 1;
        console.log(`skip    ${label}, ${test_case.name}: the agent takes no decision from the hook`);
        continue;
      }
      let turn = null;
      let problems;
      try {
        [turn, problems] = await test_case.run(ctx);
      } catch (error) {
        problems = [{ text: `the runner failed: ${error.stack || error}` }];
      }
      if (turn) problems.push(...no_failed_hooks(ctx, turn));
      if (turn && turn.leftovers > 0) {
        problems.push({ text: `${turn.leftovers} process(es) were still running after the agent exited` });
      }
      const took = turn ? ` (${(turn.ms / 1000).toFixed(1)} s)` : "";
      if (problems.length === 0) {
        passed += 1;
        console.log(`ok      ${label}, ${test_case.name}${took}`);
      } else {
        failed += 1;
        console.log(`not ok  ${label}, ${test_case.name}${took}`);
        for (const { event, text } of problems) {
          console.log(`    ${label}, ${test_case.name}${event ? `, event ${event}` : ""}: ${text}`);
        }
      }
      if (turn && (options.verbose || problems.length > 0)) console.log(describe_turn(turn));
      if (turn && turn.network.length > 0) {
        console.log(`    (refused on the way out: ${[...new Set(turn.network)].join(", ")})`);
      }
    }
  }
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
  return failed === 0 ? 0 : 1;
}

main().then((status) => { process.exitCode = status; }, (error) => {
  console.error(`agents-e2e: ${error.message}`);
  process.exitCode = 2;
});
