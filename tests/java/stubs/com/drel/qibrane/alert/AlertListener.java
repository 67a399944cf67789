package com.drel.qibrane.alert;

public interface AlertListener {
    void alertUpdated(Alert alert);
    void alertDestroyed(String id);
    void onAlertListenerConnected();
    void onAlertListenerDisconnected();
    void onStartSync();
    void onEndSync();
}
