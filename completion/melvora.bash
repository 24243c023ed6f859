# bash completion for melvora: its commands, their options, the table names, and files or
# directories where a command takes one.
_melvora() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  fi
  local tables="audio video media audio-selections video-selections owner"
  local commands="owner export import check render find backup restore serve"

  # the program's own options come before the command
  local i=1 cmd=""
  while [ "$i" -lt "$cword" ]; do
    case ${words[i]} in
      -C) i=$((i + 2)) ;;
      -C*) i=$((i + 1)) ;;
      *) cmd=${words[i]}; break ;;
    esac
  done
  if [ -z "$cmd" ]; then
    if [ "$prev" = "-C" ]; then
      COMPREPLY=($(compgen -d -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands -C --help --version" -- "$cur"))
    fi
    return
  fi

  # the command's words after it: the positional ones counted, the options' values skipped
  local n=0 j=$((i + 1)) sub=""
  while [ "$j" -lt "$cword" ]; do
    case ${words[j]} in
      --format | -o | --in | --pdf | --listen | --key | --map | --name | --address1 | --address2 | \
        --city | --state | --zip)
        j=$((j + 1)) ;;
      -*) ;;
      *) [ $n -eq 0 ] && sub=${words[j]}; n=$((n + 1)) ;;
    esac
    j=$((j + 1))
  done

  case $prev in
    --format) COMPREPLY=($(compgen -W "csv json" -- "$cur")); return ;;
    --in) COMPREPLY=($(compgen -W "audio video selections all" -- "$cur")); return ;;
    -o | --pdf) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --name | --address1 | --address2 | --city | --state | --zip | --listen | --key | --map) return ;;
  esac

  local opts="" what=""
  case $cmd in
    owner) opts="--name --address1 --address2 --city --state --zip" ;;
    export)
      if [ "$sub" = html ]; then
        opts="-o"
      else
        opts="--format -o --salvage"; [ $n -eq 0 ] && what=export-tables
      fi ;;
    import)
      if [ "$sub" = discogs ]; then
        opts="--dry-run --again"; [ $n -eq 1 ] && what=files
      else
        opts="--map --fit --dry-run --as-is --format"
        [ $n -eq 0 ] && what=import-tables
        [ $n -eq 1 ] && what=files
      fi ;;
    check) opts="--repair" ;;
    render) opts="--pdf --text"; [ $n -eq 0 ] && what=files ;;
    find) opts="--in --json" ;;
    serve) opts="--listen --key --host" ;;
    backup | restore) [ $n -eq 0 ] && what=dirs ;;
    *) return ;;
  esac
  opts="$opts --help"
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  case $what in
    export-tables) COMPREPLY=($(compgen -W "$tables html" -- "$cur")) ;;
    import-tables) COMPREPLY=($(compgen -W "$tables discogs" -- "$cur")) ;;
    files) COMPREPLY=($(compgen -f -- "$cur")) ;;
    dirs) COMPREPLY=($(compgen -d -- "$cur")) ;;
  esac
}
complete -o filenames -F _melvora melvora
