# Bash completion for qx, the text macro processor: its options, the values
# of the options that name files or directories, the debug flags, and file
# names, each name one word whatever characters it holds.
# Installed as share/bash-completion/completions/qx; it can also be read
# with "source completion/qx.bash".

# _qx_dequote TEXT: the text of a word as the shell reads it, for a word
# still being typed: a leading quote may be unclosed.
_qx_dequote() {
  local in=$1 out= c quote=
  while [[ -n $in ]]; do
    c=${in:0:1}
    in=${in:1}
    if [[ $quote == "'" ]]; then
      [[ $c == "'" ]] && quote= || out+=$c
    elif [[ $c == '\' && -n $in && ($quote != '"' || $in == [\$\`\"\\]*) ]]; then
      out+=${in:0:1}
      in=${in:1}
    elif [[ -z $quote && ($c == "'" || $c == '"') ]]; then
      quote=$c
    elif [[ $quote == '"' && $c == '"' ]]; then
      quote=
    else
      out+=$c
    fi
  done
  printf '%s' "$out"
}

# _qx_scan: sets _qx_word to the whole word being completed, as typed up to
# the cursor, and _qx_head to the part of it that bash does not replace:
# up to its last break character outside quotes (COMP_WORDBREAKS: "=",
# ":" and others) or its opening quote. Without COMP_LINE the word is the
# current word.
_qx_scan() {
  local line=${COMP_WORDS[COMP_CWORD]} c quote= breaks=${COMP_WORDBREAKS-=:}
  [[ -n ${COMP_LINE+set} ]] && line=${COMP_LINE:0:${COMP_POINT:-${#COMP_LINE}}}
  breaks=${breaks//[$' \t\n\'"']/}
  _qx_word=
  _qx_head=
  while [[ -n $line ]]; do
    c=${line:0:1}
    line=${line:1}
    if [[ -z $quote && ($c == ' ' || $c == $'\t') ]]; then
      _qx_word=
      _qx_head=
      continue
    fi
    _qx_word+=$c
    if [[ $c == '\' && $quote != "'" && -n $line ]]; then
      _qx_word+=${line:0:1}
      line=${line:1}
    elif [[ -z $quote && ($c == "'" || $c == '"') ]]; then
      quote=$c
      _qx_head=$_qx_word
    elif [[ -n $quote && $c == "$quote" ]]; then
      quote=
    elif [[ -z $quote && $breaks == *"$c"* ]]; then
      _qx_head=$_qx_word
    fi
  done
}

# _qx_reply PREFIX NAME...: the replies for the whole word PREFIX followed by
# each NAME, cut to the part that bash replaces.
_qx_reply() {
  local prefix=$1 head reply
  shift
  head=$(_qx_dequote "$_qx_head")
  COMPREPLY=()
  for reply in "$@"; do
    reply=$prefix$reply
    [[ $reply == "$head"* ]] && COMPREPLY+=("${reply#"$head"}")
  done
}

# _qx_files -f|-d PREFIX VALUE: the files (or directories) whose names start
# with VALUE (as the shell reads it), a value typed after PREFIX in the same
# word. Bash quotes
# them as file names and adds a slash to a directory.
# The names come from a glob rather than compgen, which reads "$" and
# quotes in the text it is given.
_qx_files() {
  local value=$3 name nullglob
  nullglob=$(shopt -p nullglob)
  shopt -s nullglob
  local -a names=()
  for name in "$value"*; do
    [[ $1 == -d && ! -d $name ]] || names+=("$name")
  done
  eval "$nullglob"
  _qx_reply "$2" "${names[@]}"
  compopt -o filenames 2>/dev/null
}

# _qx_flags PREFIX FLAGS: debug flags after PREFIX ("-d" or "--debug="):
# FLAGS itself and FLAGS with each letter it does not hold yet.
_qx_flags() {
  local letter
  local -a replies=("$2")
  for letter in a c e f i l p q t x V; do
    [[ $2 == *$letter* ]] || replies+=("$2$letter")
  done
  _qx_reply "$1" "${replies[@]}"
  compopt -o nospace 2>/dev/null
}

_qx() {
  local _qx_word _qx_head word prev
  _qx_scan
  word=$(_qx_dequote "$_qx_word")
  # The word before the whole word: bash's words before the current one, as
  # many as the whole word's pieces.
  local i=$COMP_CWORD pieces=$_qx_word
  while ((i > 0)) && [[ -n $pieces && $pieces != "${COMP_WORDS[i]}" ]]; do
    pieces=${pieces%"${COMP_WORDS[i]}"}
    ((i--))
  done
  prev=
  ((i > 0)) && prev=${COMP_WORDS[i - 1]}

  case $word in
    --*=*)
      local option=${word%%=*} value=${word#*=}
      case $option in
        --include)
          _qx_files -d "$option=" "$value"
          ;;
        --freeze-state | --reload-state | --error-output | --debugfile | --depfile | --output)
          _qx_files -f "$option=" "$value"
          ;;
        --debug)
          _qx_flags "$option=" "$value"
          ;;
        *)
          COMPREPLY=()
          ;;
      esac
      return
      ;;
  esac

  # A value in the next word.
  case $prev in
    -I | --include)
      _qx_files -d "" "$word"
      return
      ;;
    -F | --freeze-state | -R | --reload-state | -o | --error-output)
      _qx_files -f "" "$word"
      return
      ;;
    -D | --define | -U | --undefine | -t | --trace | -H | --hashsize | -L | --nesting-limit | \
      -l | --arglength | --deptarget | --max-time | --max-wall-time | --max-memory | \
      --max-output)
      COMPREPLY=()
      return
      ;;
  esac

  case $word in
    --*)
      local long="--arglength= --debug --debug= --define= --error-output= --fatal-warnings
        --freeze-state= --vek --hashsize= --include= --interactive --nesting-limit=
        --prefix-builtins --quiet --reload-state= --silent --synclines --trace= --traditional
        --undefine= --debugfile --debugfile= --warn-macro-sequence --warn-macro-sequence=
        --help --version --depfile= --deptarget= --phony-targets --output= --sandbox
        --max-time= --max-wall-time= --max-memory= --max-output="
      COMPREPLY=($(compgen -W "$long" -- "$word"))
      # An option that takes a value gets no space after its "=".
      if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
      fi
      ;;
    -d*)
      # The flags go in the same word as -d.
      _qx_flags -d "${word#-d}"
      ;;
    -*)
      COMPREPLY=($(compgen -W "-D -E -F -G -H -I -L -P -Q -R -U -d -g -i -l -o -s -t" -- "$word"))
      ;;
    *)
      _qx_files -f "" "$word"
      ;;
  esac
}

complete -F _qx qx
