#!/usr/bin/env bash
# The profiler through the real binaries: a configure-style library run
# with --profile, --time-trace and a trace stream (-dt) at once, whose three
# accounts of the calls must agree (names, counts, nesting); the same run
# on the plain engine, which must count the same calls and bytes; folded
# stacks; the events of included, reloaded and frozen files; names and
# arguments of any bytes in the JSON; and the reports of runs that end
# every way a run can end.
#
#   profile_test.sh QX QX_PLAIN
set -euo pipefail
qx=$(realpath "$1")
plain=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-profile.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

bash "$here/make_configure_library.sh" . 600

# check.py: the checks of a table, a trace-event file and a trace stream.
cat >check.py <<'PY'
import json, sys, collections

def table(path):
    """The rows of a --profile table: {(name, defined): (calls, args, expansion, depth)}."""
    rows, seen = {}, False
    for line in open(path, encoding="utf-8", errors="replace"):
        f = line.split()
        if f[:3] == ["calls", "incl", "ms"]:
            seen = True
            continue
        if not seen or len(f) < 9 or f[-1] == "total":
            continue
        rows[(f[7], " ".join(f[8:]))] = tuple(int(x) for x in (f[0], f[4], f[5], f[6]))
    assert seen, "no table header in " + path
    return rows

def events(path):
    d = json.load(open(path, encoding="utf-8"))
    ev = d["traceEvents"]
    main = [e for e in ev if e["ph"] == "X" and e["tid"] == 0]
    totals = [e for e in ev if e["ph"] == "X" and e["tid"] != 0]
    return main, totals

def nest(main):
    """Checks that the events nest; returns (event, enclosing call count) pairs in order of ending."""
    order = sorted(range(len(main)), key=lambda i: (main[i]["ts"], -main[i]["dur"]))
    stack, depth = [], {}
    for i in order:
        e = main[i]
        # Times have three decimals: an event may begin where another ends.
        while stack and main[stack[-1]]["ts"] + main[stack[-1]]["dur"] <= e["ts"] + 1e-6:
            stack.pop()
        if stack:
            p = main[stack[-1]]
            assert e["ts"] + e["dur"] <= p["ts"] + p["dur"] + 1e-6, ("overlap", p, e)
        depth[i] = sum(1 for s in stack if "file" in main[s]["args"])
        stack.append(i)
    return depth

what = sys.argv[1]
if what == "agree":
    prof, trace_json, stream = sys.argv[2:5]
    rows = table(prof)
    main, totals = events(trace_json)
    depth = nest(main)
    calls = [(i, e) for i, e in enumerate(main) if "file" in e["args"]]
    lines = [l for l in open(stream, encoding="utf-8", errors="replace") if l.startswith("qxtrace:")]
    assert len(calls) == len(lines), ("events", len(calls), "trace lines", len(lines))
    for (i, e), line in zip(calls, lines):
        level = int(line.split()[1].strip("-"))
        name = line.split()[2].split("(")[0]
        assert e["name"] == name, (e, line)
        assert depth[i] + 1 == level, (e, line, depth[i])
    by_name = collections.Counter(e["name"] for _, e in calls)
    table_calls = collections.Counter()
    for (name, _), r in rows.items():
        table_calls[name] += r[0]
    assert by_name == table_calls, (by_name - table_calls, table_calls - by_name)
    total_calls = collections.Counter()
    for t in totals:
        total_calls[t["name"][len("Total "):]] += t["args"]["count"]
    assert total_calls == table_calls
    files = [e for e in main if "file" not in e["args"]]
    assert [e["args"]["detail"] for e in files] == ["input", "input"], files
    print("agree: %d calls, %d definitions" % (len(calls), len(rows)))
elif what == "same":
    a, b = table(sys.argv[2]), table(sys.argv[3])
    assert a == b, (set(a.items()) ^ set(b.items()))
elif what == "folded":
    stacks = {}
    for line in open(sys.argv[2]):
        stack, n = line.rstrip("\n").rsplit(" ", 1)
        assert int(n) > 0 and stack not in stacks
        stacks[stack] = int(n)
    for want in sys.argv[3:]:
        assert any(s.endswith(want) for s in stacks), (want, list(stacks)[:5])
elif what == "kinds":
    main, _ = events(sys.argv[2])
    nest(main)
    got = [(e["name"].rsplit("/", 1)[-1], e["args"]["detail"]) for e in main if "file" not in e["args"]]
    want = [tuple(w.split(":")) for w in sys.argv[3:]]
    assert sorted(got) == sorted(want), got
elif what == "bytes":
    main, _ = events(sys.argv[2])
    names = {e["name"].rsplit("/", 1)[-1] for e in main}
    assert 'q"\\\xff\u00e9.qx' in names, names
    details = [e["args"].get("detail") for e in main if e["name"] == "f"]
    assert details == ["a\x01\nb, \u00e9\u00c3"], details
elif what == "ended":
    path, name = sys.argv[2:4]
    if path.endswith(".json"):
        main, _ = events(path)
        nest(main)
        assert any(e["name"] == name for e in main), name
    else:
        assert any(k[0] == name for k in table(path)), name
PY

# The three accounts of one run.
"$qx" -dt -o stream.txt --profile=prof.txt --time-trace=t.json --time-trace-granularity=0 \
  conf.qx configure.qx >out.txt || fail "the profiled run failed"
"$qx" conf.qx configure.qx >plain_out.txt
cmp -s out.txt plain_out.txt || fail "profiling changed the output"
python3 check.py agree prof.txt t.json stream.txt || fail "the table, the trace events and the trace stream disagree"

# Both engines, with and without the trace stream: the same calls and bytes.
"$plain" --profile=prof-plain.txt conf.qx configure.qx >/dev/null
"$qx" --profile=prof-fast.txt conf.qx configure.qx >/dev/null
python3 check.py same prof-fast.txt prof-plain.txt || fail "the engines count differently"
python3 check.py same prof-fast.txt prof.txt || fail "tracing changed the counts"

# Folded stacks, chosen by the suffix and by the format option.
"$qx" --profile=p.folded conf.qx configure.qx >/dev/null
python3 check.py folded p.folded "configure.qx;QX_GROUP;QX_CHECK_ALL" "QX_GROUP;QX_CHECK_ALL;shift" ||
  fail "folded stacks by suffix"
"$qx" --profile=p.txt --profile-format=folded conf.qx configure.qx >/dev/null
python3 check.py folded p.txt "configure.qx;QX_INIT" || fail "folded stacks by --profile-format"

# Files: included (also from inside an argument), frozen and reloaded.
printf 'define(`g'"'"', `[$1]'"'"')g(x)\n' >inc.qx
printf 'define(`f'"'"', `<$1>'"'"')f(include(`inc.qx'"'"'))include(`inc.qx'"'"')\n' >main.qx
"$qx" -F state.frz --time-trace=f.json --time-trace-granularity=0 main.qx >/dev/null
python3 check.py kinds f.json main.qx:input inc.qx:include inc.qx:include state.frz:freeze ||
  fail "file events of include and -F"
"$qx" -R state.frz --time-trace=r.json main.qx >/dev/null
python3 check.py kinds r.json state.frz:reload main.qx:input inc.qx:include inc.qx:include ||
  fail "file events of -R"

# Names and arguments of any bytes: valid JSON that keeps them.
name=$(printf 'q"\\\377\303\251.qx')
printf 'define(`f'"'"', `x'"'"')f(`a\001\nb'"'"', `\303\251\303'"'"')\n' >"$name"
printf 'include(`%s'"'"')\n' "$name" >bytes.qx
"$qx" --time-trace=b.json --time-trace-granularity=0 bytes.qx >/dev/null
python3 check.py bytes b.json || fail "names and arguments in the JSON"

# Whatever ends the run, the reports are written.
loop='define(`spin'"'"', `spin(x)'"'"')'
while IFS='|' read -r why status name opts input; do
  printf '%b\n' "$input" >end.qx
  for report in txt json; do
    rm -f end.txt end.json
    if [ $report = txt ]; then set -- --profile=end.txt; else set -- --time-trace=end.json --time-trace-granularity=0; fi
    if [ "$why" = "a signal" ]; then
      # shellcheck disable=SC2086
      "$qx" $opts "$@" end.qx >/dev/null 2>&1 &
      pid=$!
      sleep 0.3
      kill -TERM $pid
      got=0
      wait $pid || got=$?
    else
      got=0
      # shellcheck disable=SC2086
      "$qx" $opts "$@" end.qx >/dev/null 2>&1 || got=$?
    fi
    [ "$got" = "$status" ] || fail "$why: status $got, not $status"
    python3 check.py ended "end.$report" "$name" || fail "$why: no $report report"
  done
done <<EOF
qxexit inside an argument|3|qxexit||define(\`f', \`\$1')f(a, qxexit(3))
a fatal error|1|f||define(\`f', \`\$1')f(a, f(b,
an output limit|1|spin|--max-output=1000|define(\`spin', \`x spin')spin
a processor-time limit|1|spin|--max-time=1|$loop spin
a signal|143|spin||$loop spin
EOF

# Under --sandbox the files named on the command line are written, and
# nothing else, also when a supervisor puts the output in place.
mkdir box
cp conf.qx configure.qx box/
(cd box && "$qx" --sandbox --output=out.txt --profile=p.txt --time-trace=t.json conf.qx configure.qx) ||
  fail "a sandboxed run"
[ "$(cd box && ls | sort | tr '\n' ' ')" = "conf.qx configure.qx out.txt p.txt t.json " ] ||
  fail "a sandboxed run left $(ls box)"
cmp -s box/out.txt plain_out.txt || fail "the sandboxed run's output"
python3 check.py ended box/p.txt QX_INIT || fail "the sandboxed run's table"
python3 check.py ended box/t.json conf.qx || fail "the sandboxed run's trace"

# A report that cannot be written fails the run, also one ended by qxexit.
for input in 'define(`f'"'"', `x'"'"')f' 'define(`f'"'"', `x'"'"')f qxexit(0)'; do
  for opt in --profile=/dev/full --time-trace=/dev/full; do
    printf '%s\n' "$input" >full.qx
    if "$qx" "$opt" full.qx >/dev/null 2>err.txt; then fail "$opt with $input: status 0"; fi
    grep -q "error writing \`/dev/full'" err.txt || fail "$opt with $input: $(cat err.txt)"
  done
done

# Values the options do not take.
for bad in --profile-format=tree --time-trace= --time-trace-granularity=x --time-trace-granularity=-1; do
  if "$qx" "$bad" </dev/null >/dev/null 2>err.txt; then fail "$bad was taken"; fi
  grep -q "invalid value" err.txt || fail "$bad: $(cat err.txt)"
done

if [ $fails -ne 0 ]; then
  echo "$fails failed"
  exit 1
fi
echo "profile checks passed"
