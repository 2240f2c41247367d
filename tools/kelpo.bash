# kelpo.bash - bash completion of the kelpo tool: commands, their options, and the
# fixed choices of those options.
_kelpo() {
    local cur prev command i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="list info set reset dump send gen replay stat demo bridge serve help"

    # The command is the first word after the last + that is not a library option.
    command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            +) command= ;;
            --lib|--sim-plug|--sim-clock|--sim-unplug-at|--sim-replug-at|--sim-fail-writes) ((i++)) ;;
            -*) ;;
            *) [ -z "$command" ] && command=${COMP_WORDS[i]} ;;
        esac
    done

    case $prev in
        --lib) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        -o|--output|-w|--pcapng) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        -p|--port) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
        -F|--format) COMPREPLY=($(compgen -W "log asc blf trc pcapng" -- "$cur")); return ;;
    esac
    if [ "$prev" = --stamps ]; then
        case $command in
            stat) COMPREPLY=($(compgen -W "host synced" -- "$cur")) ;;
            *) COMPREPLY=($(compgen -W "host device synced" -- "$cur")) ;;
        esac
        return
    fi
    if [ "$command" = dump ] && [ "$prev" = -t ]; then
        COMPREPLY=($(compgen -W "a A d z" -- "$cur"))
        return
    fi

    local options
    case $command in
        "") options="--sim --lib --help --version --sim-empty --sim-plug --sim-silent --sim-traffic
                    --sim-clock --sim-unplug-at --sim-replug-at --sim-fail-writes --sim-wire-timing"
            [[ $cur == -* ]] || options=$commands ;;
        help) options=$commands ;;
        list) options="--help" ;;
        info|reset|demo) options="-d --device --help" ;;
        set) options="-d --device led clock serial qc-led mode bitrate filter --help" ;;
        dump) options="-d --device -p --port -n --count --duration -f --filter -t -x -a -c -e -L --log -o
                       --output -l -w --pcapng --stamps -H --subsecond-hz --reconnect -F --format --rotate
                       --rotate-every --keep --gzip --start-on --pre --stop-on --post --repeat --status-every
                       --help" ;;
        send) options="-d --device -c --count -i --interval --help" ;;
        gen) options="-d --device -r --rate -g --gap -n --count -e --extended -I --id -L --length -D --data
                      --help" ;;
        replay) options="-d --device -x --fast -g --max-gap -l --loop -s --skip-leading-gap -v --verbose -m
                         --map -F --format -q --quiet --help"
            [[ $cur == -* ]] || { COMPREPLY=($(compgen -f -- "$cur")); return; } ;;
        stat) options="-d --device -t --time -b --bitrate -f --filter --stamps --subsecond-hz --reconnect --help" ;;
        bridge) options="-d --device -q --quiet --reconnect --help" ;;
        serve) options="-d --device --listen --allow --beacon -q --quiet --stamps --subsecond-hz --help" ;;
    esac
    COMPREPLY=($(compgen -W "$options +" -- "$cur"))
}
complete -F _kelpo kelpo
