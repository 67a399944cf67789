package com.drel.qibrane;

public class QibEvent {
    public String domain;
    public String guid;
    public String eventClass;
    public QibEvent() {}
    public String toString() { return eventClass; }
}
