# Bash completion for qx, the text macro processor: its options, the values
# of the options that name files or directories, and file names.
# Installed as share/bash-completion/completions/qx; it can also be read
# with "source completion/qx.bash".

_qx() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local option=

  # "--option=value": bash may split the word at "=" (COMP_WORDBREAKS).
  if [[ $cur == "=" && $prev == --* ]]; then
    option=$prev
    cur=
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    cur=${cur#*=}
  else
    # A value in the next word.
    case $prev in
      -I | --include) option=--include ;;
      -F | --freeze-state | -R | --reload-state | -o | --error-output) option=--file ;;
      -D | --define | -U | --undefine | -t | --trace | -H | --hashsize | -L | --nesting-limit | \
        -l | --arglength)
        COMPREPLY=()
        return
        ;;
    esac
  fi

  case $option in
    --include)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --file | --freeze-state | --reload-state | --error-output | --debugfile | --depfile)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --debug)
      COMPREPLY=($(compgen -W "a c e f i l p q t x V aeq" -- "$cur"))
      return
      ;;
    --?*)
      COMPREPLY=()
      return
      ;;
  esac

  case $cur in
    --*)
      local long="--arglength= --debug --debug= --define= --error-output= --fatal-warnings
        --freeze-state= --vek --hashsize= --include= --interactive --nesting-limit=
        --prefix-builtins --quiet --reload-state= --silent --synclines --trace= --traditional
        --undefine= --debugfile --debugfile= --warn-macro-sequence --warn-macro-sequence=
        --help --version --depfile= --deptarget= --phony-targets"
      COMPREPLY=($(compgen -W "$long" -- "$cur"))
      # An option that takes a value gets no space after its "=".
      if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
      fi
      ;;
    -*)
      COMPREPLY=($(compgen -W "-D -E -F -G -H -I -L -P -Q -R -U -d -g -i -l -o -s -t" -- "$cur"))
      ;;
    *)
      COMPREPLY=($(compgen -f -- "$cur"))
      ;;
  esac
}

complete -o filenames -F _qx qx
