package com.drel.qibrane.agent;

public interface QibranePropertiesListener {
    void propertiesChanged();
}
