# bash completion for movra(1)

_movra() {
    local cur prev words cword
    _init_completion || return

    local common="-q --quiet --verbose --library --help"
    local walk="-j --jobs -x --one-file-system --exclude --all --links"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            hash | list | check) command=${words[i]}; break ;;
        esac
    done

    case $prev in
        --library | -o | --output | --sign | --key | --update | --rules)
            _filedir
            return ;;
        -j | --jobs | --exclude)
            return ;;
        --format)
            case $command in
                hash) COMPREPLY=($(compgen -W "sum text json" -- "$cur")) ;;
                check) COMPREPLY=($(compgen -W "text json" -- "$cur")) ;;
                *) COMPREPLY=($(compgen -W "text sum json raw" -- "$cur")) ;;
            esac
            return ;;
    esac

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "hash list check --version --library --verbose --help" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        case $command in
            hash) COMPREPLY=($(compgen -W "$common --format --sha512 -z --zero" -- "$cur")) ;;
            list) COMPREPLY=($(compgen -W "$common $walk --format --sha512 -z --zero --no-links -o --output --sign" -- "$cur")) ;;
            check) COMPREPLY=($(compgen -W "$common $walk --format -z --zero --status --strict --ignore-missing --listed-only --quick --key --update --sign --rules" -- "$cur")) ;;
        esac
        return
    fi
    case $command in
        list) _filedir -d ;;
        *) _filedir ;;
    esac
}
complete -F _movra movra
