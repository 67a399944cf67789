#!/usr/bin/env bash
# exports.sh <library> <java> <class path with ExportNames> <stand-in jar>: the library must export
# exactly the JNI names of the natives the stand-in classes declare (found by reflection, never taken
# from the library's own table) and the documented entry points and data, nothing of its core.
set -euo pipefail
lib=$1
java=$2
cp=$3
jar=$4
# Entry points and data a VM host or the hosting process calls; the two queue functions are C++
# overloads.
entries="findCommonClassesAndMethods registerNativeMethods qibSetEnv qibJniAttach setFederateProc
_Z22queueEventToJavaWorkerP8_jobjectP8QibEvent _Z22queueEventToJavaWorkerP8_jobject
_assetMapper makeDirectoryException
_CAny _CAnyMap _CAnyArray _TypeException _CAny_nativePtr _CAnyMap_nativePtr _CAnyArray_nativePtr
_CAny_init _CAnyMap_init _CAnyArray_init _TypeException_init
toJavaObject _complexToJavaObject makeObjectFromAny makeAttributes makeAcl makeDirName makeDirNameEntry
toCObject _complexToCObject unmakeObjectFromAny unmakeAttributes unmakeAcl unmakeDirNameEntry
opaqueJavaObjectToC
javaToAnyForZem anyToJavaForZem javaAttributeToAny anyToJavaAttribute zemToJavaObject zemToCObject
makeResult makeError makeLocation javaToVarset varsetToJava findVariableSet getCVariableSet
findActualAttributes makeTranslatable makeJavaAlert _javaZemFactoryFn"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! timeout 60 "$java" -cp "$cp" qibtest.ExportNames "$jar" >"$work/natives"; then
    echo "exports: reflection over $jar failed"
    exit 1
fi
{
    cat "$work/natives"
    tr -s ' \n' '\n\n' <<<"$entries"
} | sed '/^$/d' | sort -u >"$work/want"
nm -D --defined-only "$lib" | awk 'NF == 3 { print $3 }' | sort -u >"$work/have"
status=0
if grep -q '_com_drel_qibrane_ha_' "$work/have"; then
    echo "exports: a high-availability native is exported"
    status=1
fi
if ! diff -u "$work/want" "$work/have" >"$work/diff"; then
    echo "exports: the library's exports differ from the interface (- missing, + extra):"
    grep -E '^[-+][^-+]' "$work/diff" || true
    status=1
fi
[ $status = 0 ] && echo "exports: $(wc -l <"$work/have") names, $(wc -l <"$work/natives") of them natives"
exit $status
