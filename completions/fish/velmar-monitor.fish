# fish completion for velmar-monitor: its options and their values.

complete -c velmar-monitor -f
complete -c velmar-monitor -l socket -r -F -d 'listen on this socket'
complete -c velmar-monitor -l full -d 'show long strings and big values whole'
complete -c velmar-monitor -l json -d 'one JSON line per request'
complete -c velmar-monitor -l agent -x -a 'claude codex cursor gemini copilot opencode antigravity grok t3' -d 'show only this agent'
complete -c velmar-monitor -l event -x -a 'SessionStart UserPromptSubmit PreToolUse PermissionRequest PostToolUse Notification Stop SubagentStop SessionEnd sessionStart beforeSubmitPrompt preToolUse beforeShellExecution beforeMCPExecution postToolUse afterFileEdit afterAgentResponse stop sessionEnd BeforeAgent BeforeTool AfterTool AfterAgent userPromptSubmitted permissionRequest notification agentStop session.created session.idle session.error permission.asked permission.replied tool.execute.before PreInvocation PostInvocation StopFailure StopCancelled' -d 'show only this event'
complete -c velmar-monitor -l reply -x -d 'answer relayed events with this JSON'
complete -c velmar-monitor -l hold -x -d 'hold first, answer after these seconds'
complete -c velmar-monitor -l ask -d 'ask here about permission events'
complete -c velmar-monitor -l ask-timeout -x -d 'seconds a question waits'
complete -c velmar-monitor -l ask-default -x -a 'none deny' -d 'the answer when nobody decides'
complete -c velmar-monitor -l ctl-reply -x -d 'answer control requests with this JSON'
complete -c velmar-monitor -l color -x -a 'auto always never' -d 'colour in the text form'
complete -c velmar-monitor -l version -d 'print the version'
complete -c velmar-monitor -l help -d 'print the usage'
