package com.drel.qibrane;

public class DirName {
    public DirName() {}
}
