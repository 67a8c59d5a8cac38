// A library a user preloads into a program of the product.
extern "C" int lukova_preload_probe() { return 1; }
