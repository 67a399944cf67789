#!/usr/bin/env bash
# exports.sh <library>: fails when the binding exports a name outside its interface or lacks one of
# the entry points a VM or a host looks up.
set -euo pipefail
lib=$1
allowed='^(Java_[A-Za-z0-9_]+|findCommonClassesAndMethods|registerNativeMethods|qibSetEnv|qibJniAttach|setFederateProc|_assetMapper|makeDirectoryException|_CAny|_CAnyMap|_CAnyArray|_TypeException|_CAny(Map|Array)?_(nativePtr|init)|_TypeException_init|_Z22queueEventToJavaWorkerP8_jobject(P8QibEvent)?)$'
names=$(nm -D --defined-only "$lib" | awk 'NF == 3 { print $3 }')
status=0
extra=$(grep -Ev "$allowed" <<<"$names" || true)
if [ -n "$extra" ]; then
    echo "exported outside the interface:"
    echo "$extra"
    status=1
fi
for want in findCommonClassesAndMethods qibSetEnv qibJniAttach Java_com_drel_qibrane_QibLibrary_start \
    Java_com_drel_qibrane_QibLibrary_setLog Java_com_drel_qibrane_QibLibrary_logToStdout \
    _Z22queueEventToJavaWorkerP8_jobject _Z22queueEventToJavaWorkerP8_jobjectP8QibEvent _CAny _CAny_init; do
    if ! grep -qx "$want" <<<"$names"; then
        echo "missing export: $want"
        status=1
    fi
done
[ $status = 0 ] && echo "exports: $(wc -l <<<"$names") names, all in the interface"
exit $status
