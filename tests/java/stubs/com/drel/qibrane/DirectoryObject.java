package com.drel.qibrane;

public class DirectoryObject {
}
