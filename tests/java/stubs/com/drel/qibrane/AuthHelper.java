package com.drel.qibrane;

public interface AuthHelper {
    String loginUser(String service, String credentials, String encodedCredentials);
    String loginService(Principal principal, String service);
}
