// The words of the file-transfer stream protocol and the few rules both ends must agree on.
#ifndef QIB_FILETRANSFER_FTPROTO_H
#define QIB_FILETRANSFER_FTPROTO_H

#include "runtime/mesg.h"

// Commands (client to server), file-list markers, replies (server to client) and block-sync
// commands. Some values are shared: FT_QUIT and FT_RECV_PART are both 3, told apart by where they
// stand in the stream.
enum FtCommand {
    FT_SYNC_END = 0,
    FT_RECV_START = 1,
    FT_INSTALL_FILE = 2,
    FT_QUIT = 3,
    FT_RECV_PART = 3,
    FT_RECV_END = 4,
    FT_MARK_COMPLETE = 5,
    FT_ACK_COMPLETE = 6,
    FT_ERROR = 7,
    FT_UPDATE = 8,
    FT_GET_FILE = 9,
    FT_WRITE_FILE = 10,
    FT_INDEX_START = 20,
    FT_INDEX_MARK = 21,
    FT_RECV_PART2 = 22,
    FT_REMOVE = 23,
    FT_RECV_START2 = 24,
    FT_CREATE_DEST = 25,
    FT_INSTALL_IN_PLACE = 26,
    FT_SET_BANDWIDTH = 27,
    FT_KEEP_FALLBACKS = 28,
    FT_CANCELED = 29,
    FT_OUTPUT = 30,
    FT_NO_KEEP_BACKUPS = 31,
    FT_RECV_PART3 = 34,
    FT_QUIT_ACK = 55,
    FT_TRANSACTION_SYNC = 58,
    FT_VERSIONINFO = 60,
    FT_TOLERATE_REMOVED = 61,
    FT_INDEX_END = 99,
    FT_INDEX_START_MD5 = 101,
    FT_INDEX_MARK_MD5 = 102,
    FT_RETRY_CKSUMS = 110,
    FT_RETRY_CKSUMS_REPLY = 111,
    FT_FAIL = 666,
    FT_SYNC_WRITE = 1000,
    FT_SYNC_FIND_MD5 = 1001,
    FT_SYNC_FIND_MD5_REPLY = 1002,
    FT_SYNC_BUILD_RDC_INDEX = 1003,
    FT_SYNC_BUILD_RDC_INDEX_REPLY = 1004,
};

// The stream type a client writes (int32) right after the handshake, before the protocol opening.
enum { FT_STREAM_TYPE = 100 };

// Kinds of index entries.
enum { FT_KIND_DIR = 1, FT_KIND_FILE = 2, FT_KIND_LINK = 5 };

// How a word travels: a command is an int32 item in protocol 1 and a command item in protocol 2;
// replies and markers are always int32 items.
enum FtWordKind { FT_WORD_COMMAND, FT_WORD_REPLY, FT_WORD_MARKER };

// The item a client writes for cmd in the given protocol, with the client's fixed exceptions:
// FT_CANCELED is always an int32, the client's FT_QUIT_ACK and the block-sync commands are always
// command items.
inline bool ftCommandIsCmdItem(int cmd, int protocol) {
    if (cmd == FT_CANCELED) return false;
    if (cmd == FT_QUIT_ACK || cmd == FT_SYNC_END || cmd == FT_SYNC_WRITE || cmd == FT_SYNC_FIND_MD5 ||
        cmd == FT_SYNC_BUILD_RDC_INDEX)
        return true;
    return protocol >= 2;
}

// Writes a client command as its protocol wants it.
inline void ftWriteCommand(MessageBase* m, int cmd, int protocol) {
    if (ftCommandIsCmdItem(cmd, protocol))
        m->writeCmd(cmd);
    else
        m->writeInt32(cmd);
}

// Reads the next command word of the server's command loop: a command item in protocol 2, an
// int32 in protocol 1. 0 or -1 (the message's sticky error is set).
inline int ftReadCommand(MessageBase* m, int protocol, int& cmd) {
    return protocol >= 2 ? m->readCmd(cmd) : m->readInt32(cmd);
}

// Block size the client asks for in FT_SYNC_BUILD_RDC_INDEX: the integer square root of the file
// size, at least 1024, at most 262144, otherwise raised to a multiple of 64.
long long ftSyncBlockSize(long long fileSize);

// The name of a command or reply for log lines; "FT_UNKNOWN" for other values.
const char* ftCommandName(int cmd);

#endif
