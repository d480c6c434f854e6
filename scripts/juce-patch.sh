#!/usr/bin/env bash
# Edits the series of patches the build applies to JUCE's modules through a git work tree of them.
#
#   bash scripts/juce-patch.sh tree <dir>    copies Debian's modules into <dir>, commits them as "pristine"
#                                            (a tag), then applies each patch of cmake/patches in order and
#                                            commits it under the patch's name
#   bash scripts/juce-patch.sh write <dir>   rewrites each patch from its commit in <dir>: the patch's own
#                                            description (everything before its first file) and the
#                                            commit's changes against the one before it
#
# A change belongs to the patch of its concern: commit it with `git commit --fixup=<that commit>` and fold
# it in with `git rebase -i --autosquash pristine`; a new concern is a new commit named like the patches
# (NN-name), whose description is then written at the head of its new file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
patches="$root/cmake/patches"
modules="/usr/share/juce/modules"

usage() {
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
}

[ $# -eq 2 ] || usage
dir="$2"
git_in_tree() { git -C "$dir" -c user.name=juce-patch -c user.email=juce-patch@localhost "$@"; }

case "$1" in
    tree)
        [ ! -e "$dir" ] || { echo "$dir exists already" >&2; exit 1; }
        mkdir -p "$dir"
        cp -r "$modules/." "$dir"
        git -C "$dir" init -q
        git -C "$dir" add -A
        git_in_tree commit -qm pristine
        git -C "$dir" tag pristine
        for patch in "$patches"/*.patch; do
            patch -d "$dir" -p1 --forward -s --input "$patch"
            git -C "$dir" add -A
            git_in_tree commit -qm "$(basename "$patch" .patch)"
        done
        echo "$dir: JUCE's modules with the patches applied, a commit each; edit them, then: $0 write $dir"
        ;;
    write)
        git -C "$dir" rev-parse -q --verify pristine >/dev/null || { echo "$dir is not a tree from '$0 tree'" >&2; exit 1; }
        [ -z "$(git -C "$dir" status --porcelain)" ] || { echo "$dir has changes not committed to a patch" >&2; exit 1; }
        written=()
        for commit in $(git -C "$dir" rev-list --reverse pristine..HEAD); do
            name="$(git -C "$dir" log -1 --format=%s "$commit")"
            file="$patches/$name.patch"
            description=""
            if [ -f "$file" ]; then
                description="$(awk '/^(diff |--- )/ { exit } { print }' "$file")"
            else
                echo "$file is new: write what it mends and which threads may be inside it at its head" >&2
            fi
            {
                [ -z "$description" ] || printf '%s\n\n' "$description"
                git -C "$dir" diff --no-color --no-ext-diff "$commit^" "$commit" -- .
            } >"$file.new"
            mv "$file.new" "$file"
            written+=("$file")
        done
        for file in "$patches"/*.patch; do
            [[ " ${written[*]} " == *" $file "* ]] || { echo "no commit for $file: removed" >&2; rm "$file"; }
        done
        echo "wrote ${#written[@]} patches in $patches"
        ;;
    *)
        usage
        ;;
esac
