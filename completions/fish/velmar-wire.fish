# fish completion for velmar-wire: its commands, each command's options, and the agents.

# The command given so far: the first word that is neither an option nor an option's value.
function __velmar_wire_command
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case --hook --project
                set -e words[1]
            case '-*'
            case '*'
                echo $words[1]
                return 0
        end
        set -e words[1]
    end
    return 1
end

function __velmar_wire_in --description 'whether the command given is one of the arguments'
    contains -- (__velmar_wire_command) $argv
end

complete -c velmar-wire -f
complete -c velmar-wire -n 'not __velmar_wire_command' -a status -d 'what is wired where, and what is wrong'
complete -c velmar-wire -n 'not __velmar_wire_command' -a install -d 'wire agents'
complete -c velmar-wire -n 'not __velmar_wire_command' -a remove -d 'take the wiring out'
complete -c velmar-wire -n 'not __velmar_wire_command' -a print -d 'print the snippet for an agent'
complete -c velmar-wire -n 'not __velmar_wire_command' -a check -d 'run each wired entry as its agent would'
complete -c velmar-wire -n 'not __velmar_wire_command' -l version -d 'print the version'
complete -c velmar-wire -n 'not __velmar_wire_command' -l help -d 'print the usage'
complete -c velmar-wire -n '__velmar_wire_command' -a 'claude codex cursor gemini copilot opencode antigravity grok t3' -d agent
complete -c velmar-wire -n '__velmar_wire_in status' -l json -d 'one JSON line per agent'
complete -c velmar-wire -n '__velmar_wire_in status check install remove' -l project -x -a '(__fish_complete_directories)' -d "a project's files"
complete -c velmar-wire -n '__velmar_wire_in status install remove check print' -l hook -r -F -d "velmar-hook's path"
complete -c velmar-wire -n '__velmar_wire_in install remove' -l dry-run -d 'show the change as a diff'
