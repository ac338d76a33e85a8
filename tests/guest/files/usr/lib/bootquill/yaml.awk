# Flattens the YAML of the first-boot documents into lines "PATH<TAB>VALUE" that a shell can read.
#
# PATH joins map keys and sequence indexes with ".": "users.1.ssh_authorized_keys.0",
# "ethernets.eth0.match.macaddress". VALUE has its quotes and escapes resolved; a line feed in it
# is written as \n and a backslash as \\, so that `printf '%b'` gives the text back. A key
# without a value ("key:" with nothing below) is written with an empty VALUE.
#
# The subset: block maps and sequences (a sequence may stand at its key's indentation), maps
# inside sequences ("- name: x"), plain, single- and double-quoted scalars, literal and folded
# block scalars (| |- |+ > >- >+), one-line or multi-line flow sequences and maps ([a, "b"],
# {k: v}, nested), comments, document markers, tags and anchors (dropped). Aliases, complex keys
# and multi-line plain scalars are outside it: the documents the daemon writes never use them.

function emit(path, value,    i, c, out) {
    out = ""
    for (i = 1; i <= length(value); i++) {
        c = substr(value, i, 1)
        if (c == "\\") out = out "\\\\"
        else if (c == "\n") out = out "\\n"
        else if (c == "\t") out = out "\\t"
        else out = out c
    }
    printf "%s\t%s\n", path, out
}

function join(prefix, key) {
    return prefix == "" ? key : prefix "." key
}

function ltrim(s) { sub(/^[ \t\n]+/, "", s); return s }
function rtrim(s) { sub(/[ \t\r\n]+$/, "", s); return s }
function trim(s) { return rtrim(ltrim(s)) }

# Removes a comment: a "#" at the start or after a blank, outside quotes.
function strip_comment(s,    i, c, q, out) {
    q = ""
    for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (q == "\"") {
            if (c == "\\") { i++; continue }
            if (c == "\"") q = ""
        } else if (q == "'") {
            if (c == "'") q = ""
        } else if (c == "\"" || c == "'") {
            if (i == 1 || index(" \t[{,:-", substr(s, i - 1, 1)) > 0) q = c
        } else if (c == "#" && (i == 1 || substr(s, i - 1, 1) ~ /[ \t]/)) {
            return rtrim(substr(s, 1, i - 1))
        }
    }
    return rtrim(s)
}

# Drops a leading tag ("!!str ") or anchor ("&name ").
function drop_properties(s) {
    while (s ~ /^[!&][^ \t]*([ \t]|$)/) {
        sub(/^[!&][^ \t]*[ \t]*/, "", s)
    }
    return s
}

function hexval(h,    i, v, d) {
    v = 0
    for (i = 1; i <= length(h); i++) {
        d = index("0123456789abcdef", tolower(substr(h, i, 1))) - 1
        if (d < 0) return -1
        v = v * 16 + d
    }
    return v
}

# The UTF-8 bytes of one code point.
function utf8(cp) {
    if (cp < 128) return sprintf("%c", cp)
    if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
    if (cp < 65536) return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
    return sprintf("%c%c%c%c", 240 + int(cp / 262144), 128 + int(cp / 4096) % 64, 128 + int(cp / 64) % 64, 128 + cp % 64)
}

# Reads a double-quoted scalar starting at s[pos] (the quote); sets QEND to the index after it.
function read_double(s, pos,    i, c, out, e, n) {
    out = ""
    for (i = pos + 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\"") { QEND = i + 1; return out }
        if (c != "\\") { out = out c; continue }
        i++
        e = substr(s, i, 1)
        if (e == "n") out = out "\n"
        else if (e == "t") out = out "\t"
        else if (e == "r") out = out "\r"
        else if (e == "0") out = out ""
        else if (e == "e") out = out "\033"
        else if (e == " ") out = out " "
        else if (e == "/") out = out "/"
        else if (e == "x" || e == "u" || e == "U") {
            n = e == "x" ? 2 : (e == "u" ? 4 : 8)
            out = out utf8(hexval(substr(s, i + 1, n)))
            i += n
        } else out = out e
    }
    QEND = length(s) + 1
    return out
}

# Reads a single-quoted scalar starting at s[pos]; sets QEND.
function read_single(s, pos,    i, c, out) {
    out = ""
    for (i = pos + 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "'") {
            if (substr(s, i + 1, 1) == "'") { out = out "'"; i++; continue }
            QEND = i + 1
            return out
        }
        out = out c
    }
    QEND = length(s) + 1
    return out
}

# The value of a scalar written on one line (already without its comment).
function scalar(s) {
    s = drop_properties(trim(s))
    if (substr(s, 1, 1) == "\"") return read_double(s, 1)
    if (substr(s, 1, 1) == "'") return read_single(s, 1)
    return s
}

# Finds the ":" that ends a map key in s (followed by a blank or the end), outside quotes;
# returns its index or 0.
function key_colon(s,    i, c) {
    c = substr(s, 1, 1)
    if (c == "\"") { read_double(s, 1); i = QEND }
    else if (c == "'") { read_single(s, 1); i = QEND }
    else i = 1
    for (; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == ":" && (i == length(s) || substr(s, i + 1, 1) ~ /[ \t]/)) return i
        if (c == "[" || c == "{") return 0
    }
    return 0
}

# ----- flow collections: recursive descent over FLOW from FPOS -----

function flow_skip() {
    while (FPOS <= length(FLOW) && substr(FLOW, FPOS, 1) ~ /[ \t\n]/) FPOS++
}

function flow_scalar(    c, start, out) {
    c = substr(FLOW, FPOS, 1)
    if (c == "\"") { out = read_double(FLOW, FPOS); FPOS = QEND; return out }
    if (c == "'") { out = read_single(FLOW, FPOS); FPOS = QEND; return out }
    start = FPOS
    while (FPOS <= length(FLOW)) {
        c = substr(FLOW, FPOS, 1)
        if (c == "," || c == "]" || c == "}") break
        if (c == ":" && index(" \t\n,]}", substr(FLOW, FPOS + 1, 1)) > 0) break
        FPOS++
    }
    return drop_properties(trim(substr(FLOW, start, FPOS - start)))
}

function flow_value(path,    c) {
    flow_skip()
    c = substr(FLOW, FPOS, 1)
    if (c == "[") { flow_seq(path); return }
    if (c == "{") { flow_map(path); return }
    emit(path, flow_scalar())
}

function flow_seq(path,    n, before) {
    FPOS++
    n = 0
    for (;;) {
        flow_skip()
        if (FPOS > length(FLOW)) return
        if (substr(FLOW, FPOS, 1) == "]") { FPOS++; return }
        before = FPOS
        flow_value(join(path, n++))
        flow_skip()
        if (substr(FLOW, FPOS, 1) == ",") FPOS++
        else if (FPOS == before) FPOS++
    }
}

function flow_map(path,    key, before) {
    FPOS++
    for (;;) {
        flow_skip()
        if (FPOS > length(FLOW)) return
        if (substr(FLOW, FPOS, 1) == "}") { FPOS++; return }
        before = FPOS
        key = flow_scalar()
        flow_skip()
        if (substr(FLOW, FPOS, 1) == ":") {
            FPOS++
            flow_value(join(path, key))
        } else {
            emit(join(path, key), "")
        }
        flow_skip()
        if (substr(FLOW, FPOS, 1) == ",") FPOS++
        else if (FPOS == before) FPOS++
    }
}

function bracket_balance(s,    i, c, q, depth) {
    depth = 0
    q = ""
    for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (q == "\"") { if (c == "\\") i++; else if (c == "\"") q = ""; continue }
        if (q == "'") { if (c == "'") q = ""; continue }
        if (c == "\"" || c == "'") q = c
        else if (c == "[" || c == "{") depth++
        else if (c == "]" || c == "}") depth--
    }
    return depth
}

# ----- block structure -----

function push(indent, path, kind) {
    depth++
    ind[depth] = indent
    pfx[depth] = path
    kind_of[depth] = kind
    count[depth] = 0
}

# A value after "key:" or "- ": a scalar, the start of a block scalar or of a flow collection,
# or nothing (a nested block follows, or the value is empty).
function value(path, v, parent_indent) {
    v = drop_properties(trim(v))
    if (v == "") { pending = path; pending_indent = parent_indent; return }
    if (v ~ /^[|>]/) {
        block_path = path
        block_style = substr(v, 1, 1)
        block_chomp = v ~ /-/ ? "strip" : (v ~ /\+/ ? "keep" : "clip")
        block_parent = parent_indent
        block_indent = -1
        block_count = 0
        in_block = 1
        return
    }
    if (v ~ /^[\[{]/) {
        flow_text = v
        flow_path = path
        if (bracket_balance(v) > 0) { in_flow = 1; return }
        FLOW = flow_text; FPOS = 1; flow_value(flow_path)
        return
    }
    emit(path, scalar(v))
}

function end_block(    i, n, trailing, text, prev, cur) {
    n = block_count
    trailing = 0
    while (n > 0 && block_line_text[n] == "") { n--; trailing++ }
    text = n > 0 ? block_line_text[1] : ""
    for (i = 2; i <= n; i++) {
        prev = block_line_text[i - 1]
        cur = block_line_text[i]
        if (block_style == "|") text = text "\n" cur
        else if (prev != "" && cur != "" && prev !~ /^[ \t]/ && cur !~ /^[ \t]/) text = text " " cur
        else if (cur == "") text = text "\n"
        else if (prev == "") text = text cur
        else text = text "\n" cur
    }
    if (block_chomp != "strip" && n > 0) text = text "\n"
    if (block_chomp == "keep") for (i = 0; i < trailing; i++) text = text "\n"
    emit(block_path, text)
    in_block = 0
}

# Takes one line into the block scalar; returns 0 (and ends the scalar) when the line is not
# part of it.
function block_line(raw,    n, body) {
    body = raw
    sub(/^ */, "", body)
    n = length(raw) - length(body)
    if (rtrim(body) == "") { block_line_text[++block_count] = ""; return 1 }
    if (n <= block_parent || (block_indent >= 0 && n < block_indent)) { end_block(); return 0 }
    if (block_indent < 0) block_indent = n
    block_line_text[++block_count] = substr(raw, block_indent + 1)
    return 1
}

function close_pending(indent) {
    if (pending != "" && indent <= pending_indent) {
        emit(pending, "")
        pending = ""
    }
}

function line(content, n,    rest, colon, key, item, col, path) {
    for (;;) {
        # A sequence may stand at the indentation of its key.
        if (pending != "" && n == pending_indent && content ~ /^-([ \t]|$)/) {
            push(n, pending, "seq"); pending = ""
        }
        close_pending(n)
        if (pending != "" && n > pending_indent) {
            push(n, pending, content ~ /^-([ \t]|$)/ ? "seq" : "map"); pending = ""
        }
        while (depth > 0 && n < ind[depth]) depth--
        if (depth > 0 && n == ind[depth] && kind_of[depth] == "seq" && content !~ /^-([ \t]|$)/) depth--
        if (depth == 0) push(n, "", content ~ /^-([ \t]|$)/ ? "seq" : "map")

        if (content ~ /^-([ \t]|$)/) {
            if (kind_of[depth] != "seq" || n != ind[depth]) return
            item = join(pfx[depth], count[depth]++)
            rest = substr(content, 2)
            col = n + 1 + (length(rest) - length(ltrim(rest)))
            rest = ltrim(rest)
            if (rest == "") { pending = item; pending_indent = n; return }
            if (rest ~ /^-([ \t]|$)/) { pending = item; pending_indent = n; content = rest; n = col; continue }
            if (key_colon(rest) > 0) {
                push(col, item, "map")
                content = rest
                n = col
                continue
            }
            value(item, rest, n)
            return
        }

        colon = key_colon(content)
        if (colon == 0 || kind_of[depth] != "map" || n != ind[depth]) return
        key = scalar(substr(content, 1, colon - 1))
        path = join(pfx[depth], key)
        value(path, substr(content, colon + 1), n)
        return
    }
}

BEGIN { depth = 0; pending = ""; in_block = 0; in_flow = 0 }

{
    raw = $0
    sub(/\r$/, "", raw)
    if (in_block) {
        if (block_line(raw)) next
    }
    if (in_flow) {
        flow_text = flow_text "\n" strip_comment(raw)
        if (bracket_balance(flow_text) > 0) next
        in_flow = 0
        FLOW = flow_text; FPOS = 1; flow_value(flow_path)
        next
    }
    if (raw ~ /^(---|\.\.\.)([ \t]|$)/ || raw ~ /^%/) next
    content = strip_comment(raw)
    if (trim(content) == "") next
    body = content
    sub(/^ */, "", body)
    line(body, length(content) - length(body))
}

END {
    if (in_block) end_block()
    if (in_flow) { FLOW = flow_text; FPOS = 1; flow_value(flow_path) }
    close_pending(-1)
}
