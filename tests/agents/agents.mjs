// The agents driven end to end: how each is pointed at a scripted model, kept off the
// network, started for one headless turn, and how it reads a permission decision
// (docs/protocol.md and the README have the formats; velmar-wire writes the wiring).
//
// `package` is the npm package (package.json pins it), `bin` the program below
// node_modules. `configure({ home, model_url })` writes the agent's own settings that the
// scripted run needs, before velmar-wire wires the hook into the same home; `wired(text)`
// gives the events that `velmar-wire print` wires (by default the keys of its `hooks`).
// `turn_events` are the events one turn that runs one shell command produces, in order;
// each must be wired. `tool_event` is the event before the shell runs, on which the
// application decides, and `command_of` finds the command in it. `decisions` gives the
// agent's outputs for allow (null: no output) and deny, or is null when the agent has no
// way to take a decision from the hook. `args(prompt, permitted)`: `permitted` false leaves
// out the agent's own permission for the shell, where a headless run can do without it, so
// that only the hook's allow lets the command run. `failed_hooks(stderr)`, where the agent
// reports them, names the events whose hook run the agent counted as failed.

import fs from "node:fs";
import path from "node:path";

const API_KEY = "scripted-key";

function write_json(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value, null, 2) + "\n");
}

const tool_input_command = (hook) => hook.tool_input && hook.tool_input.command;

const claude_pre_tool_use = (decision, reason) => ({
  hookSpecificOutput: {
    hookEventName: "PreToolUse",
    permissionDecision: decision,
    ...(reason ? { permissionDecisionReason: reason } : {}),
  },
});

export const AGENTS = [
  {
    name: "claude",
    package: "@anthropic-ai/claude-code",
    bin: ".bin/claude",
    api: "anthropic",
    env: (model_url) => ({
      ANTHROPIC_BASE_URL: model_url,
      ANTHROPIC_API_KEY: API_KEY,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
      DISABLE_AUTOUPDATER: "1",
      DISABLE_TELEMETRY: "1",
      DISABLE_ERROR_REPORTING: "1",
    }),
    // As root, Claude Code refuses --permission-mode bypassPermissions.
    args: (prompt, permitted) => ["-p", prompt, ...(permitted ? ["--allowedTools", "Bash"] : [])],
    configure: () => {},
    turn_events: ["SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop", "SessionEnd"],
    tool_event: { name: "PreToolUse", command_of: tool_input_command },
    decisions: {
      allow: () => claude_pre_tool_use("allow"),
      deny: (reason) => claude_pre_tool_use("deny", reason),
    },
  },
  {
    name: "gemini",
    package: "@google/gemini-cli",
    bin: ".bin/gemini",
    api: "gemini",
    env: (model_url) => ({
      GOOGLE_GEMINI_BASE_URL: model_url,
      GEMINI_API_KEY: API_KEY,
      // A fresh folder is untrusted, and headless runs then stop.
      GEMINI_CLI_TRUST_WORKSPACE: "true",
      // Saves the start of a second Node process with a larger heap.
      GEMINI_CLI_NO_RELAUNCH: "true",
    }),
    // Always --yolo: without it a headless Gemini does not offer its shell tool to the model
    // at all, so no hook decision could let the command run. A fixed model spares the
    // routing request that picks one.
    args: (prompt) => ["--yolo", "-m", "gemini-2.5-flash", "-p", prompt],
    // The settings that the scripted run needs; velmar-wire merges the hooks in.
    configure: ({ home }) => write_json(path.join(home, ".gemini/settings.json"), {
      security: { auth: { selectedType: "gemini-api-key" } },
      general: { enableAutoUpdate: false, enableAutoUpdateNotification: false },
      privacy: { usageStatisticsEnabled: false },
      telemetry: { enabled: false },
    }),
    turn_events: ["SessionStart", "BeforeAgent", "BeforeTool", "AfterTool", "AfterAgent", "SessionEnd"],
    tool_event: { name: "BeforeTool", command_of: tool_input_command },
    decisions: {
      allow: () => ({ decision: "allow" }),
      deny: (reason) => ({ decision: "deny", reason }),
    },
  },
  {
    name: "codex",
    package: "@openai/codex",
    bin: ".bin/codex",
    api: "openai_responses",
    env: () => ({ OPENAI_API_KEY: API_KEY }),
    // Codex runs only hooks that were trusted in its /hooks screen; a headless run has the
    // flag below instead. Always without its sandbox: `codex exec` asks no one, so no hook
    // decision could lift the sandbox's refusal (PermissionRequest does not fire there).
    args: (prompt) => [
      "exec", "--skip-git-repo-check", "--ephemeral", "--dangerously-bypass-hook-trust",
      "--dangerously-bypass-approvals-and-sandbox", prompt,
    ],
    // Codex names each hook run that it counts as failed, for instance on output it does
    // not accept.
    failed_hooks: (stderr) => [...stderr.matchAll(/^hook: (\w+) Failed$/gm)].map((m) => m[1]),
    // The model provider, in config.toml beside the hooks.json that velmar-wire writes.
    configure: ({ home, model_url }) => {
      fs.mkdirSync(path.join(home, ".codex"), { recursive: true });
      fs.writeFileSync(path.join(home, ".codex/config.toml"), [
        'model = "scripted"',
        'model_provider = "scripted"',
        "check_for_update_on_startup = false",
        "[analytics]",
        "enabled = false",
        "[feedback]",
        "enabled = false",
        "[model_providers.scripted]",
        'name = "scripted"',
        `base_url = "${model_url}/v1"`,
        'env_key = "OPENAI_API_KEY"',
        'wire_api = "responses"',
        "",
      ].join("\n"));
    },
    turn_events: ["SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"],
    tool_event: { name: "PreToolUse", command_of: tool_input_command },
    decisions: {
      // Codex takes `permissionDecision: "allow"` only together with `updatedInput`; alone
      // it fails the hook run (which then counts as no decision). Allow is no output.
      allow: () => null,
      deny: (reason) => claude_pre_tool_use("deny", reason),
    },
  },
  {
    name: "copilot",
    package: "@github/copilot",
    bin: ".bin/copilot",
    // Copilot CLI's own model provider (BYOK) in offline mode, which also turns off its
    // sign-in, telemetry and updates.
    api: "anthropic",
    env: (model_url) => ({
      COPILOT_OFFLINE: "true",
      COPILOT_PROVIDER_BASE_URL: model_url,
      COPILOT_PROVIDER_TYPE: "anthropic",
      COPILOT_PROVIDER_API_KEY: API_KEY,
      COPILOT_MODEL: "claude-sonnet-4.5",
      COPILOT_AUTO_UPDATE: "false",
    }),
    args: (prompt, permitted) => ["-p", prompt, "--no-auto-update", ...(permitted ? ["--allow-all-tools"] : [])],
    configure: () => {},
    turn_events: ["sessionStart", "userPromptSubmitted", "preToolUse", "permissionRequest", "postToolUse",
      "agentStop", "sessionEnd"],
    // `toolArgs` is an object, although Copilot's documentation shows a JSON string.
    tool_event: { name: "preToolUse", command_of: (hook) => hook.toolArgs && hook.toolArgs.command },
    decisions: {
      allow: () => ({ permissionDecision: "allow" }),
      deny: (reason) => ({ permissionDecision: "deny", permissionDecisionReason: reason }),
    },
  },
  {
    name: "opencode",
    // The Linux x64 build that the opencode-ai package would start (see package.json).
    package: "opencode-linux-x64",
    bin: "opencode-linux-x64/bin/opencode",
    // velmar-wire's plugin; its events are the dotted names it quotes.
    wired: (snippet) => new Set([...snippet.matchAll(/"([a-z]+(?:\.[a-z]+)+)"/g)].map((m) => m[1])),
    // OpenCode's own Anthropic provider, pointed elsewhere.
    api: "anthropic",
    env: () => ({
      OPENCODE_DISABLE_MODELS_FETCH: "true",
      OPENCODE_DISABLE_AUTOUPDATE: "true",
      OPENCODE_DISABLE_DEFAULT_PLUGINS: "true",
      OPENCODE_DISABLE_LSP_DOWNLOAD: "true",
    }),
    args: (prompt) => ["run", prompt],
    configure: ({ home, model_url }) => {
      write_json(path.join(home, ".config/opencode/opencode.json"), {
        provider: { anthropic: { options: { baseURL: `${model_url}/v1`, apiKey: API_KEY } } },
        model: "anthropic/claude-sonnet-4-5",
        autoupdate: false,
        share: "disabled",
      });
    },
    turn_events: ["session.created", "tool.execute.before", "session.idle"],
    tool_event: { name: "tool.execute.before", command_of: tool_input_command },
    // The plugin throws on a deny, with the reason; anything else lets the tool run.
    decisions: {
      allow: () => ({ decision: "allow" }),
      deny: (reason) => ({ decision: "deny", reason }),
    },
  },
];
