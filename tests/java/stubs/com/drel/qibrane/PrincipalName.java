package com.drel.qibrane;

public class PrincipalName {
}
