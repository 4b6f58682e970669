"""Prints the black-box test cases of the given files, one ctest test a line: a class whose
cases share a set-up (setUpClass) as one, else each case on its own, so that ctest can run them
side by side."""
import inspect
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
loader = unittest.TestLoader()
for path in sys.argv[1:]:
    name = os.path.splitext(os.path.basename(path))[0]
    module = __import__(name)
    for class_name, cls in inspect.getmembers(module, inspect.isclass):
        if not issubclass(cls, unittest.TestCase) or cls.__module__ != name:
            continue
        cases = loader.getTestCaseNames(cls)
        if not cases:
            continue
        if cls.setUpClass.__func__ is not unittest.TestCase.setUpClass.__func__:
            print(f"{name}.{class_name}")
        else:
            for case in cases:
                print(f"{name}.{class_name}.{case}")
