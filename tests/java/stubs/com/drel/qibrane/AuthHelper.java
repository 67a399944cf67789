package com.drel.qibrane;

public interface AuthHelper {
}
