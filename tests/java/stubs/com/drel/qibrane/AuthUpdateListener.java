package com.drel.qibrane;

public interface AuthUpdateListener {
    void authUpdate(String text, boolean failed, boolean finished);
}
