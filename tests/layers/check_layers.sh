#!/usr/bin/env bash
# The folders' includes point one way: each folder may include only the folders listed for
# it, and only */ui/ folders include Qt Widgets. Prints every include that breaks the rule.
set -euo pipefail
src=${1:?usage: check_layers.sh SRC_DIR}
declare -A allowed=(
  [platform]="platform"
  [xml]="xml"
  [xmpp]="platform xml xmpp"
  [muc]="platform xml xmpp muc"
  [filetransfer]="platform xml xmpp p2p filetransfer"
  [p2p]="platform p2p"
  [voice]="platform voice"
  [jingle]="platform xml xmpp p2p voice filetransfer jingle"
  [look]="platform look"
  [roster]="platform xml xmpp look chat roster"
  [chat]="platform xml xmpp look chat"
  [settings]="platform xml xmpp settings"
  [services]="platform xml xmpp look chat services"
  [app]="platform xml xmpp muc filetransfer p2p voice jingle look roster chat settings services app"
  [cli]="platform xml xmpp muc filetransfer p2p voice jingle app cli"
)
status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [[ -z ${allowed[$folder]+x} ]]; then
    echo "$folder: a folder without a rule here"
    status=1
    continue
  fi
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([a-z0-9_]+)\/.*/\1/' <<<"$line")
    rule=" ${allowed[$folder]} "
    # Windows sit on the skinned window base and the language texts.
    [[ $file == */ui/* ]] && rule+="look "
    if [[ $rule != *" $target "* ]]; then
      echo "${file#$src/}: includes $target/"
      status=1
    fi
  done < <(grep -rHE '^#include "[a-z0-9_]+/' "$dir" || true)
done
# Windows only in */ui/ folders.
while IFS= read -r file; do
  if [[ $file != */ui/* ]]; then
    echo "${file#$src/}: includes Qt Widgets outside a ui/ folder"
    status=1
  fi
done < <(grep -rlE '#include <(QtWidgets|QWidget|QApplication|QMainWindow|QDialog)' "$src" || true)
exit $status
