#!/usr/bin/env bash
# Edits the patch the build applies to JUCE's modules through a git work tree of them.
#
#   bash scripts/juce-patch.sh tree <dir>    copies Debian's modules into <dir>, commits them as "pristine",
#                                            applies the patch and commits that as "patched"
#   bash scripts/juce-patch.sh write <dir>   rewrites the patch from <dir>: the patch's own description
#                                            (everything before its first file) and the tree's changes
#                                            against "pristine"
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
patch_file="$root/cmake/patches/juce-7.0.5-vst3-wrapper.patch"
modules="/usr/share/juce/modules"

usage() {
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
}

[ $# -eq 2 ] || usage
dir="$2"

case "$1" in
    tree)
        [ ! -e "$dir" ] || { echo "$dir exists already" >&2; exit 1; }
        mkdir -p "$dir"
        cp -r "$modules/." "$dir"
        git -C "$dir" init -q
        git -C "$dir" add -A
        git -C "$dir" -c user.name=juce-patch -c user.email=juce-patch@localhost commit -qm pristine
        git -C "$dir" tag pristine
        patch -d "$dir" -p1 --forward -s --input "$patch_file"
        git -C "$dir" add -A
        git -C "$dir" -c user.name=juce-patch -c user.email=juce-patch@localhost commit -qm patched
        echo "$dir: JUCE's modules with the patch applied; edit them, then: $0 write $dir"
        ;;
    write)
        git -C "$dir" rev-parse -q --verify pristine >/dev/null || { echo "$dir is not a tree from '$0 tree'" >&2; exit 1; }
        description="$(awk '/^(diff |--- )/ { exit } { print }' "$patch_file")"
        {
            printf '%s\n\n' "$description"
            git -C "$dir" diff --no-color --no-ext-diff pristine -- .
        } >"$patch_file.new"
        mv "$patch_file.new" "$patch_file"
        echo "wrote $patch_file"
        ;;
    *)
        usage
        ;;
esac
