package com.drel.qibrane;

public class LoginException extends com.drel.qibrane.DirectoryException {
    public LoginException() { super(20); }
}
