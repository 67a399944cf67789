package qibtest;

import com.drel.qibrane.*;

// An AuthHelper that answers from its arguments, or throws a DirectoryException with code 23.
public class RecordingAuth implements AuthHelper {
    private final String tag;
    public static volatile String lastThread;
    public RecordingAuth(String tag) { this.tag = tag; }

    public String loginUser(String service, String credentials, String encodedCredentials) {
        lastThread = Thread.currentThread().getName();
        if (service.equals("null")) return null;
        return tag + ":" + service + "/" + credentials + "/" + encodedCredentials;
    }

    public String loginService(Principal principal, String service) {
        lastThread = Thread.currentThread().getName();
        if ("throw".equals(service)) RecordingSPI.<RuntimeException>sneak(new DirectoryException(23, "refused"));
        return tag + ":" + (principal == null ? "none" : "principal") + "/" + service;
    }
}
