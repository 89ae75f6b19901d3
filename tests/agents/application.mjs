// A scripted stand-in for the application on a Unix socket: records every request line the
// hook sends and answers each with the frames that `answer(request)` gives, in the wire
// format of docs/protocol.md (one compact JSON text and a line feed per frame).

import fs from "node:fs";
import net from "node:net";

// The name the hook gives the event: the event's own, or the one the hook added.
export function event_name(request) {
  const hook = request && request.hook;
  if (!hook || typeof hook !== "object") return undefined;
  return hook.hook_event_name ?? hook.hookEventName;
}

// Starts listening on `socket_path`. `answer(request)` returns the frames to send, each
// { frame, after_ms }: `after_ms` is the wait before that frame is written. Resolves to
// { requests, close() }. Each recorded request is { request, at, written, hung_up_at }:
// `at` is when it arrived (performance.now()), `written` counts the frames that reached
// the socket before the hook hung up, `hung_up_at` is when the hook closed its end.
export async function start_application(socket_path, answer) {
  const requests = [];
  const sockets = new Set();
  const timers = new Set();
  const wait = (ms) => new Promise((resolve) => {
    const timer = setTimeout(() => { timers.delete(timer); resolve(); }, ms);
    timers.add(timer);
  });

  const server = net.createServer((socket) => {
    sockets.add(socket);
    let buffer = "";
    let record = null;
    socket.on("close", () => {
      sockets.delete(socket);
      if (record) record.hung_up_at = performance.now();
    });
    socket.on("error", () => {});
    socket.on("data", async (chunk) => {
      if (record) return;
      buffer += chunk.toString("utf8");
      const end = buffer.indexOf("\n");
      if (end < 0) return;
      let request;
      try {
        request = JSON.parse(buffer.slice(0, end));
      } catch {
        request = { unparsed: buffer.slice(0, end) };
      }
      record = { request, at: performance.now(), written: 0, hung_up_at: null };
      requests.push(record);
      for (const { frame, after_ms = 0 } of answer(request)) {
        if (after_ms > 0) await wait(after_ms);
        if (socket.destroyed || record.hung_up_at !== null) return;
        socket.write(JSON.stringify(frame) + "\n");
        record.written += 1;
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(socket_path, resolve);
  });
  return {
    requests,
    close: () => new Promise((resolve) => {
      for (const timer of timers) clearTimeout(timer);
      for (const socket of sockets) socket.destroy();
      server.close(() => {
        fs.rmSync(socket_path, { force: true });
        resolve();
      });
    }),
  };
}
