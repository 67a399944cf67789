// The login service's operations on "/auth:" as qib-net-peer answers them: "relogin" and
// "authenticateAlternateUser" executes.
#ifndef QIB_TESTS_PEER_NETPEER_AUTH_H
#define QIB_TESTS_PEER_NETPEER_AUTH_H

#include <sstream>
#include <string>

class Message;
struct DirItems;

// Registers what the replies carry (principals).
void authInstall();
// The reply to an execute of one of the two operations, or NULL for any other execute.
//   relogin: as set by the "relogin" command (a principal by default).
//   authenticateAlternateUser: a principal named by the argument (domain "dom"); the argument
//   "refused" answers error 23; a null string answers a value without an object.
Message* authExecute(const DirItems& it);
// The command "relogin principal <name> | none | fail <code>": what the next relogins answer.
// "OK", or "ERROR" for a malformed command.
std::string authCommand(std::istringstream& in);

#endif
