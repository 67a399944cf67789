package com.drel.qibrane;

public class DirNameEntry {
    public DirNameEntry() {}
}
