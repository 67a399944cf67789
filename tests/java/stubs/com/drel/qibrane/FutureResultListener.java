package com.drel.qibrane;

public interface FutureResultListener {
    void onComplete(FutureResult result);
}
