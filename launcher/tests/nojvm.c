/* Loads like a JVM library but has no JNI_CreateJavaVM. */
int qibpm_test_nojvm(void) { return 0; }
