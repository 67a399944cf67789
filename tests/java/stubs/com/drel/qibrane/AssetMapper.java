package com.drel.qibrane;

public interface AssetMapper {
}
