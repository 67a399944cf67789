package com.drel.qibrane;

public class QibEvent {
    public String domain;
    public String guid;
    public String className;
    public QibEvent() {}
}
