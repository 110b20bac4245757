// The source of the precompiled headers every test program of lab_test reads
// (cmake/Lab.cmake): it holds no code of its own.
