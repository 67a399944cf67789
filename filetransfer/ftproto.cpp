/*
 * Supplies two independent helpers for the file-transfer protocol: the block size a block sync
 * uses for a file of a given length, and a printable name for a command or reply word. Neither
 * keeps state, allocates or touches the stream, so they need no setup and no order of calls. The
 * block size follows the square root of the length, so within its limits the number of blocks and
 * the size of each grow together. The names come from a fixed switch over FtCommand, to which a
 * new word must be added by hand.
 */
#include "filetransfer/ftproto.h"

long long ftSyncBlockSize(long long fileSize) {
    if (fileSize < 0) fileSize = 0;
    // The upper bound 3037000499 is the largest integer whose square fits in a signed 64-bit
    // value, so mid * mid cannot overflow. r holds the largest mid found so far whose square does
    // not exceed fileSize.
    long long r = 0;
    // Integer square root by bisection: no floating point rounding at the edges.
    long long lo = 0, hi = 3037000499LL;
    while (lo <= hi) {
        long long mid = lo + (hi - lo) / 2;
        if (mid * mid <= fileSize) {
            r = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    // Both limits are multiples of 64, so rounding up afterwards cannot leave the range: 262143
    // becomes 262144. Files below 1048576 bytes, and negative lengths taken as 0, get 1024.
    if (r < 1024) return 1024;
    if (r > 262144) return 262144;
    // A file of 10000000 bytes has the root 3162, and (3162 + 63) / 64 * 64 gives 3200.
    return (r + 63) / 64 * 64;
}

const char* ftCommandName(int cmd) {
    switch (cmd) {
        case FT_SYNC_END:
            return "FT_SYNC_END";
        case FT_RECV_START:
            return "FT_RECV_START";
        case FT_INSTALL_FILE:
            return "FT_INSTALL_FILE";
        // FT_RECV_PART has the same value, 3, and a second case label for it would not compile. A
        // caller that knows it holds a file marker has to print that name itself, as receiveEntry
        // does.
        case FT_QUIT:
            return "FT_QUIT";
        case FT_RECV_END:
            return "FT_RECV_END";
        case FT_MARK_COMPLETE:
            return "FT_MARK_COMPLETE";
        case FT_ACK_COMPLETE:
            return "FT_ACK_COMPLETE";
        case FT_ERROR:
            return "FT_ERROR";
        case FT_UPDATE:
            return "FT_UPDATE";
        case FT_GET_FILE:
            return "FT_GET_FILE";
        case FT_WRITE_FILE:
            return "FT_WRITE_FILE";
        case FT_INDEX_START:
            return "FT_INDEX_START";
        case FT_INDEX_MARK:
            return "FT_INDEX_MARK";
        case FT_RECV_PART2:
            return "FT_RECV_PART2";
        case FT_REMOVE:
            return "FT_REMOVE";
        case FT_RECV_START2:
            return "FT_RECV_START2";
        case FT_CREATE_DEST:
            return "FT_CREATE_DEST";
        case FT_INSTALL_IN_PLACE:
            return "FT_INSTALL_IN_PLACE";
        case FT_SET_BANDWIDTH:
            return "FT_SET_BANDWIDTH";
        case FT_KEEP_FALLBACKS:
            return "FT_KEEP_FALLBACKS";
        case FT_CANCELED:
            return "FT_CANCELED";
        case FT_OUTPUT:
            return "FT_OUTPUT";
        case FT_NO_KEEP_BACKUPS:
            return "FT_NO_KEEP_BACKUPS";
        case FT_RECV_PART3:
            return "FT_RECV_PART3";
        case FT_QUIT_ACK:
            return "FT_QUIT_ACK";
        case FT_TRANSACTION_SYNC:
            return "FT_TRANSACTION_SYNC";
        case FT_VERSIONINFO:
            return "FT_VERSIONINFO";
        case FT_TOLERATE_REMOVED:
            return "FT_TOLERATE_REMOVED";
        case FT_INDEX_END:
            return "FT_INDEX_END";
        case FT_INDEX_START_MD5:
            return "FT_INDEX_START_MD5";
        case FT_INDEX_MARK_MD5:
            return "FT_INDEX_MARK_MD5";
        case FT_RETRY_CKSUMS:
            return "FT_RETRY_CKSUMS";
        case FT_RETRY_CKSUMS_REPLY:
            return "FT_RETRY_CKSUMS_REPLY";
        case FT_FAIL:
            return "FT_FAIL";
        case FT_SYNC_WRITE:
            return "FT_SYNC_WRITE";
        case FT_SYNC_FIND_MD5:
            return "FT_SYNC_FIND_MD5";
        case FT_SYNC_FIND_MD5_REPLY:
            return "FT_SYNC_FIND_MD5_REPLY";
        case FT_SYNC_BUILD_RDC_INDEX:
            return "FT_SYNC_BUILD_RDC_INDEX";
        case FT_SYNC_BUILD_RDC_INDEX_REPLY:
            return "FT_SYNC_BUILD_RDC_INDEX_REPLY";
        default:
            return "FT_UNKNOWN";
    }
}
