// A transfer transaction: one source copied to one destination within a job. Only the part the
// path filters need is declared here; the transfer client completes the class.
#ifndef QIB_FILETRANSFER_FTTRANSACTION_H
#define QIB_FILETRANSFER_FTTRANSACTION_H

class FtTransaction {
public:
    // One path filter. The list order is the order of evaluation. Plain record: the owner of the
    // list frees the pattern texts and the entries.
    struct FilterEntry {
        char* pattern;
        int type;  // PAT_INCLUDE, PAT_EXCLUDE or PAT_PROTECT: the answer when the pattern applies
        FilterEntry* next;
    };
};

#endif
