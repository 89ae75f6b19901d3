// Scripted model servers on 127.0.0.1, one per model API that an agent can be pointed at.
// Each plays the same turn: the first request of the conversation gets a call of the
// agent's shell tool with the given command; a request that carries the tool's result gets
// a closing text. Requests outside the turn (titles, summaries, quota probes) get a short
// text. Every request is recorded, so that a failed check can show what the agent asked.

import http from "node:http";

const FINAL_TEXT = "Done.";
const SIDE_TEXT = "{}";

// Sends `events` as server-sent events, each an object with an optional `event` name and
// the `data` to send as JSON, then ends the response.
function send_events(response, events) {
  response.writeHead(200, {
    "content-type": "text/event-stream",
    "cache-control": "no-cache",
    connection: "close",
  });
  for (const { event, data } of events) {
    if (event) response.write(`event: ${event}\n`);
    response.write(`data: ${JSON.stringify(data)}\n\n`);
  }
  response.end();
}

function send_json(response, status, value) {
  response.writeHead(status, { "content-type": "application/json", connection: "close" });
  response.end(JSON.stringify(value));
}

// Anthropic Messages API, as Claude Code uses it (POST /v1/messages, streamed or not).
function anthropic(command) {
  const SHELL_TOOLS = ["Bash", "bash"];
  const shell_tool = (body) =>
    SHELL_TOOLS.find((name) => (body.tools || []).some((t) => t.name === name));
  const has_result = (body) =>
    (body.messages || []).some(
      (m) => Array.isArray(m.content) && m.content.some((c) => c.type === "tool_result"));

  function message(body, content, stop_reason) {
    return {
      id: "msg_scripted",
      type: "message",
      role: "assistant",
      model: body.model || "scripted",
      content,
      stop_reason,
      stop_sequence: null,
      usage: { input_tokens: 10, output_tokens: 5 },
    };
  }

  function stream(response, body, block, stop_reason) {
    const start = block.type === "tool_use" ? { ...block, input: {} } : { type: "text", text: "" };
    const delta = block.type === "tool_use"
      ? { type: "input_json_delta", partial_json: JSON.stringify(block.input) }
      : { type: "text_delta", text: block.text };
    const opening = message(body, [], null);
    opening.usage = { input_tokens: 10, output_tokens: 1 };
    send_events(response, [
      { event: "message_start", data: { type: "message_start", message: opening } },
      { event: "content_block_start", data: { type: "content_block_start", index: 0, content_block: start } },
      { event: "content_block_delta", data: { type: "content_block_delta", index: 0, delta } },
      { event: "content_block_stop", data: { type: "content_block_stop", index: 0 } },
      { event: "message_delta",
        data: { type: "message_delta", delta: { stop_reason, stop_sequence: null }, usage: { output_tokens: 5 } } },
      { event: "message_stop", data: { type: "message_stop" } },
    ]);
  }

  return (request, body, response) => {
    if (request.method !== "POST" || !request.url.startsWith("/v1/messages")) {
      return send_json(response, 404, { type: "error", error: { type: "not_found_error", message: "scripted" } });
    }
    if (request.url.startsWith("/v1/messages/count_tokens")) {
      return send_json(response, 200, { input_tokens: 10 });
    }
    let block = { type: "text", text: SIDE_TEXT };
    let stop_reason = "end_turn";
    const shell = shell_tool(body);
    if (shell) {
      if (has_result(body)) {
        block = { type: "text", text: FINAL_TEXT };
      } else {
        block = { type: "tool_use", id: "toolu_scripted", name: shell, input: { command } };
        stop_reason = "tool_use";
      }
    }
    if (body.stream) return stream(response, body, block, stop_reason);
    return send_json(response, 200, message(body, [block], stop_reason));
  };
}

// Gemini API, as Gemini CLI uses it (POST /v1beta/models/<model>:streamGenerateContent?alt=sse
// for the turn, :generateContent for side requests such as routing and summaries).
function gemini(command) {
  const SHELL_TOOL = "run_shell_command";
  const is_turn = (body) =>
    (body.tools || []).some((t) =>
      (t.functionDeclarations || []).some((f) => f.name === SHELL_TOOL));
  const has_result = (body) =>
    (body.contents || []).some((c) => (c.parts || []).some((p) => p.functionResponse));
  const usage = { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 };
  const answer = (parts) => ({
    candidates: [{ content: { role: "model", parts }, finishReason: "STOP", index: 0 }],
    usageMetadata: usage,
    modelVersion: "scripted",
  });

  return (request, body, response) => {
    const match = /^\/v1beta\/models\/[^:/]+:(streamGenerateContent|generateContent|countTokens)/.exec(request.url);
    if (request.method !== "POST" || !match) {
      return send_json(response, 404, { error: { code: 404, message: "scripted", status: "NOT_FOUND" } });
    }
    if (match[1] === "countTokens") return send_json(response, 200, { totalTokens: 10 });
    let parts = [{ text: SIDE_TEXT }];
    if (is_turn(body)) {
      parts = has_result(body)
        ? [{ text: FINAL_TEXT }]
        : [{ functionCall: { name: SHELL_TOOL, args: { command } } }];
    }
    if (match[1] === "streamGenerateContent") return send_events(response, [{ data: answer(parts) }]);
    return send_json(response, 200, answer(parts));
  };
}

// OpenAI Responses API, as Codex CLI uses it with a custom provider (POST <base>/responses,
// streamed). Codex offers its shell under one of several names and argument shapes,
// depending on its version and the model; the first one found in the request is used.
function openai_responses(command) {
  const SHELL_TOOLS = [
    ["shell_command", () => ({ command })],
    ["exec_command", () => ({ cmd: command })],
    ["shell", () => ({ command: ["bash", "-lc", command] })],
  ];
  const tool_name = (t) => t.name || (t.function && t.function.name);
  const has_result = (body) =>
    (body.input || []).some((item) => item.type === "function_call_output");
  let calls = 0;

  return (request, body, response) => {
    if (request.method !== "POST" || !/\/responses(\?|$)/.test(request.url)) {
      return send_json(response, 404, { error: { message: "scripted", type: "not_found" } });
    }
    const names = (body.tools || []).map(tool_name);
    const shell = SHELL_TOOLS.find(([name]) => names.includes(name));
    let item = {
      type: "message", role: "assistant", id: "msg_scripted", status: "completed",
      content: [{ type: "output_text", text: shell ? FINAL_TEXT : SIDE_TEXT, annotations: [] }],
    };
    if (shell && !has_result(body)) {
      calls += 1;
      item = {
        type: "function_call", id: `fc_scripted_${calls}`, call_id: `call_scripted_${calls}`,
        name: shell[0], arguments: JSON.stringify(shell[1]()), status: "completed",
      };
    }
    const id = "resp_scripted";
    const usage = {
      input_tokens: 10, input_tokens_details: { cached_tokens: 0 },
      output_tokens: 5, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15,
    };
    send_events(response, [
      { event: "response.created", data: { type: "response.created", response: { id, status: "in_progress", output: [] } } },
      { event: "response.output_item.added", data: { type: "response.output_item.added", output_index: 0, item } },
      { event: "response.output_item.done", data: { type: "response.output_item.done", output_index: 0, item } },
      { event: "response.completed",
        data: { type: "response.completed", response: { id, status: "completed", output: [item], usage } } },
    ]);
  };
}

const APIS = { anthropic, gemini, openai_responses };

// Starts the scripted server for `api` on 127.0.0.1 with a free port. Resolves to
// { url, requests, close() }; `requests` collects { method, url, body } as they arrive.
export async function start_model_server(api, command) {
  const handle = APIS[api](command);
  const requests = [];
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      let body = {};
      try {
        body = text ? JSON.parse(text) : {};
      } catch {
        body = { unparsed: text };
      }
      requests.push({ method: request.method, url: request.url, body });
      handle(request, body, response);
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}
