package com.drel.qibrane;

public class AssetData {
}
