#!/bin/bash
# The software bill of materials of the operator image: the Debian packages whose code is in its
# static executable, as SPDX 2.3 JSON. What was linked in is asked of the linker itself (the link
# of the target is run again with --trace into a scratch file), what was compiled in from headers
# (fmt, Asio and Beast are header-only here) of the compiler's dependency records that ninja
# keeps; each file is mapped to its package with dpkg, the version comes from dpkg-query, the
# licence from the package's machine-readable copyright file, else NOASSERTION. It runs in the
# image's build stage, so the versions are those of the packages the image was built with.
#
# Usage:
#   sbom.sh inputs BUILD_DIR [TARGET]      the system files the link of TARGET reads, one a line
#   sbom.sh packages BUILD_DIR [TARGET]    one tab-separated line per package (fields below)
#   sbom.sh spdx BUILD_DIR [TARGET] [--contains PKG]...
#                                          the SPDX document of the image for the build's platform;
#                                          --contains names a package whose files the image holds
#                                          beside the executable (the CA bundle's)
#   sbom.sh merge NAME NAMESPACE DOC...    one document over the images of several platforms
#   sbom.sh licence COPYRIGHT_FILE         the SPDX licence expression of a Debian copyright file
# TARGET defaults to nodeos-operator. SOURCE_DATE_EPOCH, when set, is the documents' creation time.
set -euo pipefail
# A failure inside $(...) fails the script too: a table with a package missing is no answer.
shopt -s inherit_errexit

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() {
    echo "sbom: $*" >&2
    exit 1
}

# The final command of the target's build is its link; run it again with the output redirected
# and the linker tracing every file (and archive member) it loads.
link_trace() {
    local build="$1" target="$2" link output scratch
    link="$(ninja -C "$build" -t commands "$target" | tail -n 1)"
    output="$(grep -o ' -o [^ ]*' <<<"$link" | tail -n 1)" || die "no output in the link of $target"
    scratch="$(mktemp -d)"
    # Twice: GNU ld then names the archive members it loads, as lld always does.
    link="${link/"$output "/ -o $scratch/linked -Wl,--trace -Wl,--trace }"
    # The trace goes to standard output, the linker's warnings to standard error.
    if ! (cd "$build" && sh -c "$link") >"$scratch/trace" 2>"$scratch/errors"; then
        cat "$scratch/errors" >&2
        rm -rf "$scratch"
        die "the link of $target failed: build it first"
    fi
    cat "$scratch/trace"
    rm -rf "$scratch"
}

# Absolute, without "..", and outside the project: the files that come from the system.
system_files() {
    local build
    build="$(realpath "$1")"
    grep '^/' | xargs -r -d '\n' realpath -s -- |
        awk -v repo="$repo/" -v build="$build/" 'index($0, repo) != 1 && index($0, build) != 1' | sort -u
}

cmd_inputs() {
    local build="$1" target="${2:-nodeos-operator}"
    # A member loaded is "archive(member)" (lld) or "(archive)member" (GNU ld); a bare archive
    # is one only opened (GNU ld), which gives no code; object files are read whole.
    link_trace "$build" "$target" | awk '
        /^\(/ { print substr($0, 2, index($0, ")") - 2); next }
        /\)$/ { sub(/\([^()]*\)$/, ""); print; next }
        !/\.a$/' | system_files "$build"
}

# The headers every object of the target was compiled from.
compiled_headers() {
    local build="$1" target="$2"
    ninja -C "$build" -t commands "$target" | grep -e ' -c ' | grep -o ' -o [^ ]*' | sed 's/^ -o //' |
        (cd "$build" && xargs -r ninja -t deps) | sed -n 's/^    //p' | system_files "$build"
}

# The Debian architecture of the target's code: that of the compiler driving its link.
target_arch() {
    local build="$1" target="$2" compiler machine
    compiler="$(ninja -C "$build" -t commands "$target" | tail -n 1 | sed 's/^: && //' | cut -d' ' -f1)"
    machine="$("$compiler" -dumpmachine 2>/dev/null)" || die "cannot ask '$compiler' (the link of $target) for its target"
    case "$machine" in
        x86_64-*) echo amd64 ;;
        aarch64-*) echo arm64 ;;
        *) dpkg-architecture -t "$machine" -qDEB_HOST_ARCH 2>/dev/null || die "no Debian architecture for $machine" ;;
    esac
}

# Reads paths, prints "PACKAGE<TAB>PATH" with the owner for the given architecture (a
# Multi-Arch: same file has one owner per installed architecture). Fails on a file no package owns.
owners() {
    local arch="$1" path alt found
    local -a paths=()
    mapfile -t paths
    [ ${#paths[@]} -gt 0 ] || return 0
    found="$(printf '%s\0' "${paths[@]}" | xargs -0 dpkg-query -S 2>/dev/null || true)"
    # dpkg may know a file of a /usr-merged system by its other name, or by its target.
    while IFS= read -r path; do
        for alt in "$(realpath "$path")" "${path#/usr}" "/usr$path"; do
            if line="$(dpkg-query -S "$alt" 2>/dev/null)"; then
                found+=$'\n'"${line%%: /*}: $path"
                continue 2
            fi
        done
        die "no Debian package owns $path"
    done < <(awk 'NR == FNR { at = index($0, ": /"); if (at) known[substr($0, at + 2)]; next }
                  !($0 in known)' <(printf '%s\n' "$found") <(printf '%s\n' "${paths[@]}"))
    awk -v arch="$arch" '
        /^diversion / { next }
        {
            at = index($0, ": /"); if (at == 0) next
            n = split(substr($0, 1, at - 1), cands, ", ")
            pick = ""
            for (i = 1; i <= n; i++) if (cands[i] ~ (":" arch "$")) pick = cands[i]
            for (i = 1; i <= n && pick == ""; i++) if (cands[i] !~ /:/) pick = cands[i]
            if (pick == "") pick = cands[1]
            print pick "\t" substr($0, at + 2)
        }' <<<"$found"
}


# The "License:" line of the "Files: *" paragraph of a machine-readable copyright file; nothing
# for a file in free form.
main_licence() {
    [ -r "$1" ] || return 0
    awk '
        NR == 1 && !/^Format:/ { exit }
        /^Files:/ { files = $0; sub(/^Files:[ \t]*/, "", files); main = (" " files " " ~ / \* /) }
        main && /^License:/ { sub(/^License:[ \t]*/, ""); sub(/[ \t]+$/, ""); print; exit }
    ' "$1"
}

# Debian's short licence names in SPDX terms. A name or an exception this table does not know
# makes the whole expression NOASSERTION: a guess would be worse than no answer.
cmd_licence() {
    main_licence "$1" | awk '
        BEGIN {
            split("Apache-2.0 Artistic-2.0 BSL-1.0 CC0-1.0 ISC MIT MPL-2.0 OpenSSL X11 Zlib", ids, " ")
            for (i in ids) spdx[tolower(ids[i])] = ids[i]
            spdx["expat"] = "MIT"; spdx["cc0"] = "CC0-1.0"
            spdx["bsd-2-clause"] = "BSD-2-Clause"; spdx["bsd-3-clause"] = "BSD-3-Clause"
            spdx["bsd-4-clause"] = "BSD-4-Clause"
            split("GPL-2 GPL-3 LGPL-2 LGPL-2.1 LGPL-3 AGPL-3", gnu, " ")
            for (i in gnu) {
                full = gnu[i] (gnu[i] ~ /\./ ? "" : ".0")
                for (f = 0; f < 2; f++) {
                    name = tolower(f ? full : gnu[i])
                    spdx[name] = full "-only"; spdx[name "-only"] = full "-only"
                    spdx[name "+"] = full "-or-later"; spdx[name "-or-later"] = full "-or-later"
                }
            }
            exception["gcc-runtime-library-exception-3.1"] = "GCC-exception-3.1"
            exception["gcc-exception-3.1"] = "GCC-exception-3.1"
        }
        # "NAME" or "NAME with EXCEPTION exception"
        function term(text,    at, id, rest) {
            text = tolower(text)
            at = index(text, " with ")
            if (at == 0) return spdx[text]
            id = spdx[substr(text, 1, at - 1)]
            rest = substr(text, at + 6); sub(/ exception$/, "", rest)
            return (id == "" || exception[rest] == "") ? "" : id " WITH " exception[rest]
        }
        {
            low = tolower($0)
            hasand = (low ~ / and /); hasor = (low ~ / or /)
            if (hasand && hasor) { print "NOASSERTION"; exit }
            op = hasand ? "AND" : "OR"
            n = split(low, words, hasand ? " and " : " or ")
            out = ""
            for (i = 1; i <= n; i++) {
                t = term(words[i])
                if (t == "") { print "NOASSERTION"; exit }
                out = out (i > 1 ? " " op " " : "") t
            }
            print out; exit
        }
        END { if (NR == 0) print "NOASSERTION" }'
}

# One line per package: name, architecture, version, source package, source version,
# maintainer, SPDX licence, Debian's licence name, how its code came in ("linked" from the files
# in the last field, or "compiled" from its headers only), the linked files.
cmd_packages() {
    local build="$1" target="${2:-nodeos-operator}" arch
    arch="$(target_arch "$build" "$target")"
    {
        cmd_inputs "$build" "$target" | owners "$arch" | sed 's/$/\tlinked/'
        compiled_headers "$build" "$target" | owners "$arch" | sed 's/$/\tcompiled/'
    } | awk -F'\t' '
        {
            n = split($2, parts, "/"); file = parts[n]
            if (!($1 in how)) how[$1] = "compiled"
            if ($3 == "linked") { how[$1] = "linked"; if (!(($1, file) in seen)) { seen[$1, file]; files[$1] = files[$1] (files[$1] == "" ? "" : " ") file } }
        }
        END { for (p in how) print p "\t" how[p] "\t" files[p] }' | sort |
        while IFS=$'\t' read -r pkg how files; do
            package_line "$pkg" "$how" "$files"
        done
}

package_line() {
    local pkg="$1" how="$2" files="$3" name fields copyright
    fields="$(dpkg-query -W -f='${Package}\t${Architecture}\t${Version}\t${source:Package}\t${source:Version}\t${Maintainer}' "$pkg")" ||
        die "dpkg-query knows no package $pkg"
    name="${fields%%$'\t'*}"
    copyright="/usr/share/doc/$name/copyright"
    printf '%s\t%s\t%s\t%s\t%s\n' "$fields" "$(cmd_licence "$copyright")" "$(main_licence "$copyright")" "$how" "$files"
}

# The version the build put into the programs, as its generated source holds it.
built_version() {
    sed -n 's/.*return "\(.*\)";.*/\1/p' "$1/version/version.cpp" | head -n 1
}

created_time() {
    date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%dT%H:%M:%SZ
}

# The SPDX document of one platform's image. Every package object and every relationship is
# written on a line of its own: `merge` reads them back line by line.
# The awk functions both documents are written with: JSON strings, and the document around the
# packages and relationships gathered in pkgs[1..np] and rels[1..nr].
SPDX_DOCUMENT_AWK='
function esc(s) { gsub(/\\/, "\\\\", s); gsub(/"/, "\\\"", s); gsub(/\t/, "\\t", s); return s }
function q(s) { return "\"" esc(s) "\"" }
function print_document(   i) {
    print "{"
    print "  \"spdxVersion\": \"SPDX-2.3\","
    print "  \"dataLicense\": \"CC0-1.0\","
    print "  \"SPDXID\": \"SPDXRef-DOCUMENT\","
    print "  \"name\": " q(name) ","
    print "  \"documentNamespace\": " q(namespace) ","
    print "  \"creationInfo\": {\"created\": " q(created) ", \"creators\": [\"Tool: nodeos-operator-sbom.sh\"]},"
    print "  \"packages\": ["
    for (i = 1; i <= np; i++) print "    " pkgs[i] (i < np ? "," : "")
    print "  ],"
    print "  \"relationships\": ["
    for (i = 1; i <= nr; i++) print "    " rels[i] (i < nr ? "," : "")
    print "  ]"
    print "}"
}
'

cmd_spdx() {
    local build="$1" target="${2:-nodeos-operator}" arch version table name namespace
    shift 2 || shift $#
    local -a contains=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --contains) [ $# -ge 2 ] || die "--contains needs a package"; contains+=("$2"); shift 2 ;;
            *) die "unknown argument $1" ;;
        esac
    done
    arch="$(target_arch "$build" "$target")"
    version="$(built_version "$build")"
    [ -n "$version" ] || die "no generated version source in $build: build $target first"
    table="$(cmd_packages "$build" "$target")"
    for pkg in "${contains[@]}"; do
        table+=$'\n'"$(package_line "$pkg" contained "")"
    done
    name="$target-$version-linux-$arch"
    namespace="https://nodeos-operator.invalid/spdx/$name-$(sha256sum <<<"$table" | cut -c1-16)"
    awk -F'\t' -v target="$target" -v version="$version" -v arch="$arch" -v name="$name" \
        -v namespace="$namespace" -v created="$(created_time)" "$SPDX_DOCUMENT_AWK"'
        function id(s) { gsub(/\+/, "plus", s); gsub(/[^A-Za-z0-9.-]/, "-", s); return s }
        function pkg(spdxid, nm, ver, purpose, extra) {
            return "{\"SPDXID\": " q(spdxid) ", \"name\": " q(nm) ", \"versionInfo\": " q(ver) \
                ", \"primaryPackagePurpose\": " q(purpose) ", \"downloadLocation\": \"NOASSERTION\"" \
                ", \"filesAnalyzed\": false" extra "}"
        }
        function rel(a, type, b, comment) {
            return "{\"spdxElementId\": " q(a) ", \"relationshipType\": " q(type) \
                ", \"relatedSpdxElement\": " q(b) (comment == "" ? "" : ", \"comment\": " q(comment)) "}"
        }
        function supplier(m) {
            if (match(m, /<[^>]*>/)) m = substr(m, 1, RSTART - 1) "(" substr(m, RSTART + 1, RLENGTH - 2) ")"
            gsub(/ +/, " ", m); sub(/ $/, "", m)
            return "Organization: " m
        }
        function purl(nm, ver, a,    epoch) {
            epoch = ""
            if (match(ver, /^[0-9]+:/)) { epoch = "&epoch=" substr(ver, 1, RLENGTH - 1); ver = substr(ver, RLENGTH + 1) }
            gsub(/\+/, "%2B", nm); gsub(/\+/, "%2B", ver)
            return "pkg:deb/debian/" nm "@" ver "?arch=" a epoch "&distro=debian-12"
        }
        BEGIN {
            image = "SPDXRef-image-linux-" arch; exe = "SPDXRef-executable-linux-" arch
            none = ", \"licenseConcluded\": \"NOASSERTION\", \"licenseDeclared\": \"NOASSERTION\", \"copyrightText\": \"NOASSERTION\""
            pkgs[++np] = pkg(image, target, version, "CONTAINER", none ", \"comment\": " q("the " target " container image for linux/" arch))
            pkgs[++np] = pkg(exe, target, version, "APPLICATION", none ", \"comment\": " q("/" target ", a static executable for linux/" arch))
            rels[++nr] = rel("SPDXRef-DOCUMENT", "DESCRIBES", image, "")
            rels[++nr] = rel(image, "CONTAINS", exe, "")
        }
        NF >= 9 {
            # name arch version source source-version maintainer licence debian-licence how files
            spdxid = "SPDXRef-deb-" id($1) "-" id($2)
            comment = $8 == "" ? "/usr/share/doc/" $1 "/copyright is not machine-readable" : "Debian licence of the package: " $8
            src = $4 == "" ? "" : ", \"sourceInfo\": " q("built from the Debian source package " $4 " " $5)
            pkgs[++np] = pkg(spdxid, $1, $3, "LIBRARY", ", \"supplier\": " q(supplier($6)) \
                ", \"licenseConcluded\": \"NOASSERTION\", \"licenseDeclared\": " q($7) \
                ", \"licenseComments\": " q(comment) ", \"copyrightText\": \"NOASSERTION\"" src \
                ", \"externalRefs\": [{\"referenceCategory\": \"PACKAGE-MANAGER\", \"referenceType\": \"purl\", \"referenceLocator\": " q(purl($1, $3, $2)) "}]")
            if ($9 == "linked") rels[++nr] = rel(exe, "STATIC_LINK", spdxid, "linked from " $10)
            else if ($9 == "compiled") rels[++nr] = rel(exe, "STATIC_LINK", spdxid, "compiled in from its headers")
            else rels[++nr] = rel(image, "CONTAINS", spdxid, "files of this package are in the image")
        }
        END { print_document() }' <<<"$table"
}

# One document over several documents written by `spdx`: their packages (one of each SPDXID:
# a package of architecture "all" may be in several) and their relationships.
cmd_merge() {
    local name="$1" namespace="$2"
    shift 2
    [ $# -gt 0 ] || die "merge needs at least one document"
    awk -v name="$name" -v namespace="$namespace" -v created="$(created_time)" "$SPDX_DOCUMENT_AWK"'
        FNR == 1 { section = "" }
        /^  "packages": \[$/ { section = "p"; next }
        /^  "relationships": \[$/ { section = "r"; next }
        /^  \]/ { section = ""; next }
        section != "" && /^    \{/ {
            line = $0; sub(/,$/, "", line)
            if (section == "p") {
                match(line, /"SPDXID": "[^"]*"/); key = substr(line, RSTART, RLENGTH)
                if (!(key in seen)) { seen[key]; pkgs[++np] = line }
            } else if (!(line in seenrel)) { seenrel[line]; rels[++nr] = line }
        }
        END {
            if (np == 0) { print "sbom: no packages in the documents" > "/dev/stderr"; exit 1 }
            print_document()
        }' "$@"
}

usage() {
    sed -n '/^# Usage:/,/^# TARGET/p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

[ $# -ge 1 ] || usage
command="$1"
shift
case "$command" in
    inputs) [ $# -ge 1 ] || usage; cmd_inputs "$@" ;;
    packages) [ $# -ge 1 ] || usage; cmd_packages "$@" ;;
    spdx) [ $# -ge 1 ] || usage; cmd_spdx "$@" ;;
    merge) [ $# -ge 3 ] || usage; cmd_merge "$@" ;;
    licence) [ $# -eq 1 ] || usage; cmd_licence "$1" ;;
    *) usage ;;
esac
