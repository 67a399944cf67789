package com.drel.qibrane.agent;

public interface QibEventListener {
    void handleEvent(com.drel.qibrane.QibEvent event);
}
