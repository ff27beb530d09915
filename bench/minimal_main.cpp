// The start-up yardstick: a program that does nothing, linked with the
// libraries that quorvant-commerce loads (all but libcurl).
int main() { return 0; }
