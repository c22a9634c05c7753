// The expansion loop: reads tokens, ships plain text, recognises macro
// calls, collects and expands their arguments, calls the macro and pushes
// its expansion back as input.
#include "qx.h"

#include <cstring>

int expansion_level;
int macro_call_id;

namespace {

obstack argc_stack;  // argument token values and texts, used as a stack
obstack argv_stack;  // one growing object: a stack of token_value pointers

bool word_char[256];
bool word_start[256];
bool tables_ready;

void init_tables() {
  for (int c = 0; c < 256; c++) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    word_start[c] = alpha;
    word_char[c] = alpha || (c >= '0' && c <= '9');
  }
  tables_ready = true;
}

void expand_macro(symbol *sym);

inline bool is_space(const char *text) {
  switch (text[0]) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

// A word is a call when it names a macro that may be called here.
inline symbol *macro_for_word(const token_value &td) {
  symbol *sym = lookup_find_word(td.text, td.len, hash(td.text));
  if (!sym || sym->value.kind == value_void) return nullptr;
  if (sym->value.kind == value_builtin && sym->needs_parens && peek_token() != token_open)
    return nullptr;
  return sym;
}

void expand_token(obstack *obs, token_kind kind, token_value *td, int line) {
  switch (kind) {
    case token_eof:
    case token_macdef:
      break;
    case token_word: {
      symbol *sym = macro_for_word(*td);
      if (sym)
        expand_macro(sym);
      else
        shipout_text(obs, td->text, static_cast<int>(td->len), line);
      break;
    }
    case token_string:
    case token_open:
    case token_comma:
    case token_close:
    case token_simple:
      shipout_text(obs, td->text, static_cast<int>(td->len), line);
      break;
    default:
      qx_internal_error("INTERNAL ERROR: bad token type in expand_token ()");
  }
}

bool expand_argument(obstack *obs, token_value *argp) {
  const char *file = current_file;
  int line = current_line;
  argp->kind = value_void;
  token_value td;
  token_kind kind;
  do kind = next_token(&td, nullptr);
  while (kind == token_simple && is_space(td.text));

  int depth = 0;
  while (true) {
    switch (kind) {
      case token_comma:
      case token_close:
        if (depth == 0) {
          size_t len = obstack_object_size(obs);
          obstack_1grow(obs, '\0');
          char *text = static_cast<char *>(obstack_finish(obs));
          if (argp->kind == value_void) {
            argp->kind = value_text;
            argp->text = text;
            argp->len = len;
          }
          return kind == token_comma;
        }
        if (kind == token_close) depth--;
        expand_token(obs, kind, &td, line);
        break;
      case token_open:
        depth++;
        expand_token(obs, kind, &td, line);
        break;
      case token_simple:
      case token_string:
      case token_word:
        expand_token(obs, kind, &td, line);
        break;
      case token_macdef:
        if (obstack_object_size(obs) == 0) {
          argp->kind = value_builtin;
          argp->handler = td.handler;
        }
        break;
      case token_eof:
        qx_error_at_line(1, 0, file, line, "%s", "ERROR: end of file in argument list");
        break;
      default:
        qx_internal_error("INTERNAL ERROR: bad token type in expand_argument ()");
    }
    kind = next_token(&td, nullptr);
  }
}

void push_arg(obstack *obs, const token_value &v) {
  void *p = obstack_copy(obs, &v, sizeof v);
  obstack_grow(&argv_stack, &p, sizeof p);
}

void collect_arguments(symbol *sym, obstack *obs) {
  token_value name;
  name.kind = value_text;
  name.text = sym->name;
  name.len = sym->name_len;
  push_arg(obs, name);
  if (peek_token() != token_open) return;
  token_value td;
  next_token(&td, nullptr);
  bool more;
  do {
    token_value arg;
    more = expand_argument(obs, &arg);
    if (!sym->builtin_args && arg.kind == value_builtin) {
      arg.kind = value_text;
      arg.text = "";
      arg.len = 0;
    }
    push_arg(obs, arg);
  } while (more);
}

void expand_macro(symbol *sym) {
  const char *file = current_file;
  int line = current_line;
  sym->active_calls++;
  expansion_level++;
  if (nesting_limit > 0 && expansion_level > nesting_limit)
    qx_error(1, 0, "recursion limit of %d exceeded, use -L<N> to change it", nesting_limit);
  int id = ++macro_call_id;
  bool traced = (debug_level & debug_trace_all) || sym->traced;

  size_t argv_base = obstack_object_size(&argv_stack);
  obstack private_args;
  obstack *obs = &argc_stack;
  if (obstack_object_size(&argc_stack) != 0) {
    obstack_init(&private_args);
    obs = &private_args;
  }
  if (traced && (debug_level & debug_trace_call)) trace_prepre(sym->name, id);

  collect_arguments(sym, obs);
  int argc = static_cast<int>((obstack_object_size(&argv_stack) - argv_base) / sizeof(token_value *));
  auto **argv = reinterpret_cast<token_value **>(obstack_base(&argv_stack) + argv_base);

  const char *end_file = current_file;
  int end_line = current_line;
  current_file = file;
  current_line = line;
  if (traced) trace_pre(sym->name, id, argc, argv);

  obstack *expansion = push_string_init();
  call_macro(sym, argc, argv, expansion);
  const char *text = push_string_finish();
  if (traced) trace_post(sym->name, id, argc, text);

  current_file = end_file;
  current_line = end_line;
  expansion_level--;
  sym->active_calls--;
  if (sym->doomed) free_symbol(sym);

  if (obs == &argc_stack)
    obstack_free(&argc_stack, argv[0]);
  else
    obstack_free(&private_args, nullptr);
  obstack_shrink(&argv_stack, argc * sizeof(token_value *));
}

// Ships a run of text that cannot start a token with any meaning at top
// level straight from the top source, and plain words that name no macro
// with it.  Returns false when the next token needs the scanner.
bool ship_plain_run() {
  input_source *s = isp;
  if (!s || input_change || sync_output) return false;
  if (s->kind != string_source && (s->kind != file_source || start_of_input_line)) return false;
  const unsigned char *p = s->text_pos, *end = s->text_end;
  if (p >= end) return false;
  const int lq = lquote.length ? static_cast<unsigned char>(lquote.string[0]) : -1;
  const int bc = bcomm.length ? static_cast<unsigned char>(bcomm.string[0]) : -1;
  const unsigned char *q = p;
  bool file = s->kind == file_source;
  while (q < end) {
    unsigned char c = *q;
    if (c == lq || c == bc || c == 0) break;
    if (word_start[c]) {
      // Scan the word; if it ends inside the buffer and names nothing that
      // could be called, it is plain text too.
      const unsigned char *w = q;
      uint32_t h = 0;
      while (w < end && word_char[*w]) {
        h = (h << 7) + (h >> 25) + static_cast<uint32_t>(static_cast<signed char>(*w));
        w++;
      }
      if (w == end) break;
      symbol *sym = lookup_find_word(reinterpret_cast<const char *>(q), w - q, h);
      if (sym && sym->value.kind != value_void) {
        if (sym->value.kind != value_builtin || !sym->needs_parens || *w == '(') break;
      }
      q = w;
      continue;
    }
    q++;
    if (c == '\n' && file) break;
  }
  if (q == p) return false;
  if (file && q[-1] == '\n') start_of_input_line = true;
  s->text_pos = q;
  output_text(reinterpret_cast<const char *>(p), static_cast<int>(q - p));
  return true;
}

}  // namespace

void call_macro(symbol *sym, int argc, token_value **argv, obstack *expansion) {
  switch (sym->value.kind) {
    case value_text:
      expand_user_macro(expansion, sym, argc, argv);
      break;
    case value_builtin:
      sym->value.handler(expansion, argc, argv);
      break;
    default:
      qx_internal_error("INTERNAL ERROR: bad symbol type in call_macro ()");
  }
}

void expand_input() {
  if (!tables_ready) init_tables();
  obstack_init(&argc_stack);
  obstack_init(&argv_stack);
  token_value td;
  int line;
  token_kind kind;
  while (true) {
    if (ship_plain_run()) continue;
    kind = next_token(&td, &line);
    if (kind == token_eof) break;
    expand_token(nullptr, kind, &td, line);
  }
  obstack_free(&argc_stack, nullptr);
  obstack_free(&argv_stack, nullptr);
}
