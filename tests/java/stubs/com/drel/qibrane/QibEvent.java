package com.drel.qibrane;

public class QibEvent {
}
