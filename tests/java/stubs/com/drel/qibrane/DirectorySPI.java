package com.drel.qibrane;

public interface DirectorySPI {
}
