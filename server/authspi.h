// The authentication provider (the login services a daemon offers).
#ifndef QIB_SERVER_AUTHSPI_H
#define QIB_SERVER_AUTHSPI_H

// Stub until the authentication provider lands: made by start-up, does nothing.
class AuthSPI {
public:
    // server: the primary server's provider rather than the AUTHLOGIN one.
    explicit AuthSPI(bool server);
    AuthSPI(const AuthSPI&) = delete;
    AuthSPI& operator=(const AuthSPI&) = delete;

private:
    bool _server;
};

#endif
