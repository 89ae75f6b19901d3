# fish completion for velmar-hook: the agents, each agent's events, and ctl's requests.

function __velmar_hook_after --argument-names first
    set -l words (commandline -opc)
    test (count $words) -eq 2; and test "$words[2]" = "$first"
end

complete -c velmar-hook -f
complete -c velmar-hook -n 'test (count (commandline -opc)) -eq 1' -a 'claude codex cursor gemini copilot opencode antigravity grok t3' -d agent
complete -c velmar-hook -n 'test (count (commandline -opc)) -eq 1' -a ctl -d 'a control request to Velmar'
complete -c velmar-hook -n '__velmar_hook_after claude' -a 'SessionStart UserPromptSubmit PreToolUse PermissionRequest PostToolUse Notification Stop SubagentStop SessionEnd'
complete -c velmar-hook -n '__velmar_hook_after codex' -a 'SessionStart UserPromptSubmit PreToolUse PermissionRequest PostToolUse Stop'
complete -c velmar-hook -n '__velmar_hook_after cursor' -a 'sessionStart beforeSubmitPrompt preToolUse beforeShellExecution beforeMCPExecution postToolUse afterFileEdit afterAgentResponse stop sessionEnd'
complete -c velmar-hook -n '__velmar_hook_after gemini' -a 'SessionStart BeforeAgent BeforeTool AfterTool Notification AfterAgent SessionEnd'
complete -c velmar-hook -n '__velmar_hook_after copilot' -a 'sessionStart userPromptSubmitted preToolUse permissionRequest postToolUse notification agentStop sessionEnd'
complete -c velmar-hook -n '__velmar_hook_after opencode' -a 'session.created session.idle session.error permission.asked permission.replied tool.execute.before'
complete -c velmar-hook -n '__velmar_hook_after antigravity' -a 'PreToolUse PostToolUse PreInvocation PostInvocation Stop SessionStart'
complete -c velmar-hook -n '__velmar_hook_after grok' -a 'SessionStart UserPromptSubmit PreToolUse PostToolUse Notification Stop StopFailure StopCancelled SessionEnd'
complete -c velmar-hook -n '__velmar_hook_after ctl' -a 'snapshot answer hand-back send stop'
