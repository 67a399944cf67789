package qibtest;

import com.drel.qibrane.FutureResult;
import com.drel.qibrane.FutureResultListener;

public class RecordingFutureListener implements FutureResultListener {
    private final boolean fail;

    public RecordingFutureListener(boolean fail) { this.fail = fail; }

    public void onComplete(FutureResult result) {
        Recorder.add("complete");
        if (fail) throw new IllegalStateException("listener cannot take the result");
    }
}
