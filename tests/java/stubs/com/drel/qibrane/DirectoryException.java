package com.drel.qibrane;

public class DirectoryException extends Exception {
    private final int errorCode;
    public DirectoryException(int code) { errorCode = code; }
    public DirectoryException(int code, String message) { super(message); errorCode = code; }
    public int getErrorCode() { return errorCode; }
    private String userMessageKey;
    private Attribute[] userObjects;
    public void setUserMessageKey(String key) { userMessageKey = key; }
    public String getUserMessageKey() { return userMessageKey; }
    public void setUserObjects(Attribute[] objects) { userObjects = objects; }
    public Attribute[] getUserObjects() { return userObjects; }
}
