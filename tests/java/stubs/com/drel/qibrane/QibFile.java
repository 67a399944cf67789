package com.drel.qibrane;

public class QibFile {
    public static native java.lang.String[] getEncodings();
}
